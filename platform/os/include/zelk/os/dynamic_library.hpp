#pragma once

// A shared library loaded with dlopen, closed when the owner drops it.
// Any thread may open, look up and close; one object is not shared between
// threads without the owner's own lock.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zelk::os {

class DynamicLibrary {
 public:
  // Loads `path` with RTLD_NOW | RTLD_LOCAL; the error is dlerror's text.
  [[nodiscard]] static std::expected<DynamicLibrary, std::string> open(
      const std::filesystem::path& path);

  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // Address of an exported symbol; valid until the library is closed.
  [[nodiscard]] std::expected<void*, std::string> symbol(std::string_view name) const;

  // Closes now instead of at destruction. Every address handed out by
  // `symbol` is dangling afterwards. Closing a closed library does nothing.
  std::expected<void, std::string> close();

  [[nodiscard]] bool is_open() const noexcept { return handle_ != nullptr; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  DynamicLibrary(void* handle, std::filesystem::path path) noexcept;

  void* handle_ = nullptr;
  std::filesystem::path path_;
};

}  // namespace zelk::os
