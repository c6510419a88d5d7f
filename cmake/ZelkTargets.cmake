# Helpers that give every target of ours the same flags.

set(ZELK_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Werror)

# One precompiled header for Boost.Asio/Beast and JSON, shared by every target
# through REUSE_FROM so it is compiled once per build.
function(zelk_add_pch)
  add_library(zelk_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(zelk_pch PUBLIC zelk_boost nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog)
  target_compile_options(zelk_pch PRIVATE ${ZELK_WARNINGS})
  target_precompile_headers(zelk_pch PRIVATE
    <boost/asio.hpp>
    <boost/asio/experimental/awaitable_operators.hpp>
    <nlohmann/json.hpp>
    <spdlog/spdlog.h>
    <expected>
    <string>
    <vector>
    <memory>
    <functional>)

  # The test kit and the test programs share a second one that adds GoogleTest
  # and Beast. No TLS headers: they would make every test program link OpenSSL.
  if(ZELK_BUILD_TESTS)
    add_library(zelk_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
    target_link_libraries(zelk_test_pch PUBLIC zelk_boost nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog
                                               GTest::gtest GTest::gmock)
    target_compile_options(zelk_test_pch PRIVATE ${ZELK_WARNINGS})
    target_precompile_headers(zelk_test_pch PRIVATE
      <boost/asio.hpp>
      <boost/asio/experimental/awaitable_operators.hpp>
      <boost/beast/core.hpp>
      <boost/beast/http.hpp>
      <boost/beast/websocket.hpp>
      <nlohmann/json.hpp>
      <spdlog/spdlog.h>
      <gtest/gtest.h>
      <gmock/gmock.h>
      <expected>
      <string>
      <vector>
      <memory>
      <functional>)
  endif()
endfunction()

# _zelk_common(<target> [pch]) : warnings, the common libraries and the shared
# precompiled header (zelk_pch unless another is named).
function(_zelk_common target)
  set(pch zelk_pch)
  if(ARGC GREATER 1)
    set(pch ${ARGV1})
  endif()
  target_compile_options(${target} PRIVATE ${ZELK_WARNINGS})
  target_link_libraries(${target} PRIVATE zelk_boost nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog)
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()

# zelk_add_library(<name> [DEPS ...] [PRIVATE_DEPS ...] [PCH target]) : library from
# src/*.cpp, public headers in include/.
function(zelk_add_library name)
  cmake_parse_arguments(ARG "" "PCH" "DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_PCH)
    set(ARG_PCH zelk_pch)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT srcs)
    # Header-only until its first source file lands.
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  _zelk_common(${name} ${ARG_PCH})
endfunction()

# zelk_add_tests(<lib> [DEPS ...]) : one test program <lib>_tests from all
# tests/*_test.cpp of the library, registered with CTest case by case
# (<lib>_tests.Suite.Case). One program per library keeps links and disk use down.
function(zelk_add_tests lib)
  if(NOT ZELK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  set(exe ${lib}_tests)
  add_executable(${exe} ${tests})
  target_link_libraries(${exe} PRIVATE ${lib} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  _zelk_common(${exe} zelk_test_pch)
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${exe}."
                       PROPERTIES TIMEOUT 120)
endfunction()

# zelk_add_plugin(<name> SOURCES ... [OUTPUT_DIRECTORY dir] [NO_SDK] [DEPS ...] [EXPORTS sym ...]) :
# a plugin library named plugin.so (so it can be installed as is), built with
# the SDK compiled in. Only the interface symbols are exported, and
# -fno-gnu-unique keeps the library unloadable, so a reload runs new code.
function(zelk_add_plugin name)
  cmake_parse_arguments(ARG "NO_SDK" "OUTPUT_DIRECTORY" "SOURCES;DEPS;EXPORTS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  if(NOT ARG_NO_SDK)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/libs/zelk-plugin-api/src/sdk.cpp)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/libs/zelk-plugin-api/include)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/plugins/${name})
  endif()
  set_target_properties(${name} PROPERTIES
    PREFIX "" OUTPUT_NAME plugin SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY}
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${ZELK_WARNINGS} -fno-gnu-unique>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Wpedantic -Werror>)
  set(exports "zelk_plugin_interface*;")
  foreach(sym ${ARG_EXPORTS})
    string(APPEND exports " ${sym};")
  endforeach()
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports.map)
  file(CONFIGURE OUTPUT ${map} CONTENT "{ global: ${exports} local: *; };\n")
  target_link_options(${name} PRIVATE -Wl,--version-script=${map} -Wl,-z,defs)
endfunction()
