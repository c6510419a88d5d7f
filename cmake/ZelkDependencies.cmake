# Third-party libraries, all from Debian packages installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL 7.88 REQUIRED)
# The web-PKI roots compiled into the HTTP client (package ca-certificates).
set(ZELK_WEB_PKI_ROOTS_FILE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH "PEM bundle of the built-in web-PKI roots")
if(NOT EXISTS ${ZELK_WEB_PKI_ROOTS_FILE})
  message(FATAL_ERROR "${ZELK_WEB_PKI_ROOTS_FILE} is missing: install ca-certificates (scripts/setup)")
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
# downloads.db; the package's config brings SQLite3 along.
find_package(SQLiteCpp 3.2 REQUIRED CONFIG)
if(ZELK_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZELK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Asio/Beast are used header-only, without the deprecated interfaces.
add_library(zelk_boost INTERFACE)
target_link_libraries(zelk_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(zelk_boost INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)
