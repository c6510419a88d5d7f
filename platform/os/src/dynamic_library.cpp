/*
 * Wraps dlopen, dlsym and dlclose in a move-only owner of one library handle, turning failures
 * into dlerror text. open resolves every symbol at load time (RTLD_NOW) and keeps them out of the
 * global namespace (RTLD_LOCAL). The handle is released by close, by move-assignment or by the
 * destructor; a moved-from or closed object holds null.
 */
#include "zelk/os/dynamic_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace zelk::os {

namespace {

// dlerror gives null when no error is recorded; the fallback message is used then.
std::string last_dl_error(std::string_view fallback) {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

DynamicLibrary::DynamicLibrary(void* handle, std::filesystem::path path) noexcept
    : handle_(handle), path_(std::move(path)) {}

std::expected<DynamicLibrary, std::string> DynamicLibrary::open(const std::filesystem::path& path) {
  // Clears any stale error, so the text read after a failure belongs to this call.
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return std::unexpected(last_dl_error("cannot open " + path.string()));
  }
  return DynamicLibrary(handle, path);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() { (void)close(); }

std::expected<void*, std::string> DynamicLibrary::symbol(std::string_view name) const {
  if (handle_ == nullptr) {
    return std::unexpected("library " + path_.string() + " is closed");
  }
  const std::string key(name);
  dlerror();
  void* address = dlsym(handle_, key.c_str());
  // A symbol may legitimately be null; only dlerror tells a failure apart.
  if (const char* text = dlerror(); text != nullptr) {
    return std::unexpected(std::string(text));
  }
  return address;
}

std::expected<void, std::string> DynamicLibrary::close() {
  if (handle_ == nullptr) {
    return {};
  }
  // The handle is dropped before dlclose, so even a failed close leaves the object closed and the
  // destructor never closes it a second time.
  void* handle = std::exchange(handle_, nullptr);
  dlerror();
  if (dlclose(handle) != 0) {
    return std::unexpected(last_dl_error("cannot close " + path_.string()));
  }
  return {};
}

}  // namespace zelk::os
