/*
 * Keeps a JSON object of key-value entries backed by one file. open accepts only a bare file name,
 * which it resolves under the app data directory. open_file loads the file, or starts empty when
 * the file does not exist. get, set and remove change only the in-memory object. save writes the
 * whole object to a ".tmp" file, flushes it to disk and renames it over the target.
 */
#include "zelk/shell/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "json_text.hpp"
#include "zelk/shell/app_handle.hpp"
#include "zelk/shell/paths.hpp"

namespace zelk::shell {

using nlohmann::ordered_json;

namespace {

// Loops over partial writes and retries on EINTR.
std::expected<void, std::string> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string(std::strerror(errno)));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<Store, std::string> Store::open(const AppHandle& app, std::string_view name) {
  const std::filesystem::path file_name(name);
  // The name must be a single path component: "a/b" has the filename "b", which differs from the
  // whole name, so it is rejected, as are "", "." and "..".
  if (name.empty() || file_name.filename() != file_name || name == "." || name == "..")
    return std::unexpected(fmt::format("invalid store name `{}`", name));
  auto dir = app.paths().app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return open_file(*dir / file_name);
}

std::expected<Store, std::string> Store::open_file(std::filesystem::path file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // A file that is confirmed absent gives an empty store; any other open failure, or a failed
    // existence check, is an error.
    if (!std::filesystem::exists(file, ec) && !ec) return Store(std::move(file), ordered_json::object());
    return std::unexpected(fmt::format("failed to read store {}: {}", file.string(), std::strerror(errno)));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only bad() is checked, since reaching end of file is expected here.
  if (in.bad()) return std::unexpected(fmt::format("failed to read store {}", file.string()));
  // Nested too deep counts as not JSON: such a file must not end every start.
  auto value = parse_json_text(text);
  if (!value) return std::unexpected(fmt::format("store {} is not valid JSON", file.string()));
  if (!value->is_object()) return std::unexpected(fmt::format("store {} is not a JSON object", file.string()));
  return Store(std::move(file), std::move(*value));
}

std::optional<ordered_json> Store::get(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Returns a copy of the stored value.
  return *it;
}

// Overwrites any existing value for the key.
void Store::set(std::string_view key, ordered_json value) { entries_[std::string(key)] = std::move(value); }

// True only if the key was present.
bool Store::remove(std::string_view key) { return entries_.erase(std::string(key)) > 0; }

std::expected<void, std::string> Store::save() const {
  auto fail = [&](std::string_view what) {
    return std::unexpected(fmt::format("failed to save store {}: {}", path_.string(), what));
  };
  std::error_code ec;
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) return fail(ec.message());
  const std::string text = entries_.dump(2, ' ', false, ordered_json::error_handler_t::replace);
  auto tmp = path_;
  tmp += ".tmp";
  // O_TRUNC discards any leftover temp file from an earlier failed save; O_NOFOLLOW refuses a
  // symlink at the temp path; a new file gets mode 0600.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  auto written = write_all(fd, text);
  // fsync comes before rename, so the file that replaces the target already has its contents on
  // disk.
  if (written && ::fsync(fd) != 0) written = std::unexpected(std::string(std::strerror(errno)));
  ::close(fd);
  if (!written) {
    std::filesystem::remove(tmp, ec);
    return fail(written.error());
  }
  // On POSIX, rename replaces the target in one step, so readers see either the old file or the
  // new one.
  std::filesystem::rename(tmp, path_, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return fail(ec.message());
  }
  return {};
}

}  // namespace zelk::shell
