#pragma once
// Reading a small document file whole as UTF-8 text.

#include <expected>
#include <filesystem>
#include <string>

namespace zelk::plugin_packaging::detail {

// The file's bytes when they are UTF-8; otherwise the system's error text
// (a directory gives "Is a directory") or "stream did not contain valid UTF-8".
[[nodiscard]] std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& file);

}  // namespace zelk::plugin_packaging::detail
