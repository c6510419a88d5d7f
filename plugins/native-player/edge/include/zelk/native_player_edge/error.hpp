#pragma once
// The error of every native player operation on the engine side.

#include <string>
#include <utility>

namespace zelk::native_player_edge {

class NativePlayerError {
 public:
  enum class Kind {
    Shell,        // an application-shell error, shown unchanged
    Engine,       // a failure of this platform's engine: "linux native player: {}"
    Unavailable,  // an operation this platform does not provide
    Host,         // a failure of the playback host: "playback host: {}"
  };

  static NativePlayerError shell(std::string text) { return {Kind::Shell, std::move(text)}; }
  static NativePlayerError engine(std::string text) { return {Kind::Engine, std::move(text)}; }
  static NativePlayerError unavailable() { return {Kind::Unavailable, {}}; }
  static NativePlayerError host(std::string text) { return {Kind::Host, std::move(text)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The carried text, without the variant's prefix.
  [[nodiscard]] const std::string& text() const { return text_; }
  // What the interface shows (commands hand it over as a JSON string).
  [[nodiscard]] std::string display() const;
  friend bool operator==(const NativePlayerError&, const NativePlayerError&) = default;

 private:
  NativePlayerError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace zelk::native_player_edge
