/*
 * Exercises DynamicLibrary against a fixture shared library whose path the build supplies. The
 * tests cover calling exported functions through symbol lookups and errors that name the missing
 * file or symbol. They also check whether the library stays mapped after a move, destruction or
 * close, which still_loaded checks from outside the wrapper.
 */
#include "zelk/os/dynamic_library.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace zelk::os {
namespace {

const std::filesystem::path fixture_path = ZELK_OS_FIXTURE_LIBRARY;

bool still_loaded(const std::filesystem::path& path) {
  // RTLD_NOLOAD returns a handle only if the library is already mapped and never loads it; that
  // handle adds a reference, so it is closed at once to leave the count unchanged.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    return false;
  }
  dlclose(handle);
  return true;
}

TEST(DynamicLibrary, CallsExportedFunctions) {
  auto library = DynamicLibrary::open(fixture_path);
  ASSERT_TRUE(library.has_value()) << library.error();
  auto answer = library->symbol("zelk_fixture_answer");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(reinterpret_cast<int (*)()>(*answer)(), 42);
  auto add = library->symbol("zelk_fixture_add");
  ASSERT_TRUE(add.has_value()) << add.error();
  EXPECT_EQ(reinterpret_cast<int (*)(int, int)>(*add)(40, 2), 42);
}

TEST(DynamicLibrary, MissingFileAndSymbolAreErrors) {
  auto missing = DynamicLibrary::open("/nonexistent/libnothing.so");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("/nonexistent/libnothing.so"), std::string::npos) << missing.error();

  auto library = DynamicLibrary::open(fixture_path);
  ASSERT_TRUE(library.has_value()) << library.error();
  auto symbol = library->symbol("zelk_fixture_absent");
  ASSERT_FALSE(symbol.has_value());
  EXPECT_NE(symbol.error().find("zelk_fixture_absent"), std::string::npos) << symbol.error();
}

TEST(DynamicLibrary, UnloadsOnCloseAndDestructionButNotAfterMove) {
  std::optional<DynamicLibrary> moved;
  {
    auto library = DynamicLibrary::open(fixture_path);
    ASSERT_TRUE(library.has_value()) << library.error();
    moved.emplace(std::move(*library));
    // The moved-from object reports closed, so its destruction at the end of this block must not
    // unload what the moved-to object holds.
    EXPECT_FALSE(library->is_open());
  }
  EXPECT_TRUE(still_loaded(fixture_path));
  EXPECT_TRUE(moved->symbol("zelk_fixture_answer").has_value());
  moved.reset();
  EXPECT_FALSE(still_loaded(fixture_path));

  auto library = DynamicLibrary::open(fixture_path);
  ASSERT_TRUE(library.has_value()) << library.error();
  EXPECT_TRUE(library->close().has_value());
  EXPECT_FALSE(still_loaded(fixture_path));
  // A second close on an already closed library still succeeds, and lookups on it then fail.
  EXPECT_TRUE(library->close().has_value());
  EXPECT_FALSE(library->symbol("zelk_fixture_answer").has_value());
}

}  // namespace
}  // namespace zelk::os
