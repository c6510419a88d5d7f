# The WebAssembly build of the pure cores (the playback core now, the queue
# core later) and the test that holds it to the native build.
#
#   zelk_add_wasm_replay(<name>
#       SOURCES <file.cpp ...>        the core's sources and the portable JSON kit
#                                     (${ZELK_CORE_PORTABLE_SOURCES})
#       INCLUDE_DIRS <dir ...>        their include directories
#                                     (${ZELK_CORE_PORTABLE_INCLUDE_DIRS} and the core's)
#       MAIN <main.cpp>               the replay tool's main: steps on stdin, one line each on stdout
#       NATIVE <target>               the same replay tool built natively
#       SCENARIOS <dir>               every file matching PATTERN in it is replayed by both
#       [PATTERN <glob>])             default *.jsonl
#
# It compiles each source once with em++ (C++20, emscripten's own libc++) into
# <build>/wasm/<name>/, links <name>.js (one file, the module embedded) for node,
# and adds the custom target <name>_wasm to the default build. The test
# <name>_wasm_replay runs the native tool and `node <name>.js` on every scenario
# file and requires byte-identical output and the same exit code; a fixture test
# builds <name>_wasm first when only other targets were built, so a ctest run
# never compiles it more than once.
#
# Only the kit's portable part may be listed: Boost, spdlog, fmt, threads and OS
# calls do not exist there. nlohmann/json is reached through a directory of its
# own, since putting the system include directory on em++'s path would hide
# emscripten's libc behind glibc's headers.
#
# em++ runs with HOME inside the build tree and reads Debian's prebuilt, frozen
# library cache (/usr/share/emscripten/cache), so a fresh clone builds as any
# user without state in a home directory. Its JavaScript optimizer needs the
# Debian node module `acorn` (a dependency of the emscripten package), found
# through NODE_PATH whichever node is first on the path.

set(ZELK_WASM_NODE_MODULES /usr/share/nodejs CACHE PATH "Node modules of Debian's emscripten (acorn)")

function(_zelk_wasm_tools)
  if(ZELK_EMXX AND ZELK_NODE)
    return()
  endif()
  find_program(ZELK_EMXX em++)
  find_program(ZELK_NODE node)
  if(NOT ZELK_EMXX OR NOT ZELK_NODE)
    message(FATAL_ERROR "em++ and node are needed for the WebAssembly build: run scripts/setup")
  endif()
endfunction()

function(zelk_add_wasm_replay name)
  cmake_parse_arguments(ARG "" "MAIN;NATIVE;SCENARIOS;PATTERN" "SOURCES;INCLUDE_DIRS" ${ARGN})
  if(NOT ARG_PATTERN)
    set(ARG_PATTERN "*.jsonl")
  endif()
  _zelk_wasm_tools()

  set(out ${CMAKE_BINARY_DIR}/wasm/${name})
  set(home ${CMAKE_BINARY_DIR}/wasm/home)
  file(MAKE_DIRECTORY ${out} ${home} ${CMAKE_BINARY_DIR}/wasm/include)
  get_target_property(json_dirs nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
  foreach(d ${json_dirs})
    if(EXISTS ${d}/nlohmann/json.hpp AND NOT EXISTS ${CMAKE_BINARY_DIR}/wasm/include/nlohmann)
      file(CREATE_LINK ${d}/nlohmann ${CMAKE_BINARY_DIR}/wasm/include/nlohmann SYMBOLIC)
    endif()
  endforeach()

  set(env ${CMAKE_COMMAND} -E env HOME=${home} NODE_PATH=${ZELK_WASM_NODE_MODULES})
  set(flags -std=c++20 -O0 -Wall -Wextra -Wpedantic -Werror)
  foreach(d ${ARG_INCLUDE_DIRS})
    list(APPEND flags -I${d})
  endforeach()
  list(APPEND flags -isystem ${CMAKE_BINARY_DIR}/wasm/include)

  set(objects)
  set(i 0)
  foreach(src ${ARG_SOURCES} ${ARG_MAIN})
    get_filename_component(stem ${src} NAME_WE)
    set(obj ${out}/${i}_${stem}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${env} ${ZELK_EMXX} ${flags} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src} DEPFILE ${obj}.d
      COMMENT "em++ ${stem}.cpp" VERBATIM)
    list(APPEND objects ${obj})
    math(EXPR i "${i} + 1")
  endforeach()

  set(js ${out}/${name}.js)
  add_custom_command(OUTPUT ${js}
    COMMAND ${env} ${ZELK_EMXX} -O0 ${objects} -o ${js}
            -sENVIRONMENT=node -sNODERAWFS=1 -sSINGLE_FILE=1 -sEXIT_RUNTIME=1 -sALLOW_MEMORY_GROWTH=1
    DEPENDS ${objects}
    COMMENT "em++ link ${name}.js" VERBATIM)
  add_custom_target(${name}_wasm ALL DEPENDS ${js})

  if(ZELK_BUILD_TESTS)
    add_test(NAME ${name}_wasm_build
             COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${name}_wasm ${ARG_NATIVE})
    set_tests_properties(${name}_wasm_build PROPERTIES FIXTURES_SETUP ${name}_wasm TIMEOUT 300)
    add_test(NAME ${name}_wasm_replay
             COMMAND ${CMAKE_COMMAND} -DNODE=${ZELK_NODE} -DMODULE=${js} -DNATIVE=$<TARGET_FILE:${ARG_NATIVE}>
                     -DSCENARIOS=${ARG_SCENARIOS} -DPATTERN=${ARG_PATTERN}
                     -P ${PROJECT_SOURCE_DIR}/cmake/ZelkWasmCompare.cmake)
    set_tests_properties(${name}_wasm_replay PROPERTIES FIXTURES_REQUIRED ${name}_wasm TIMEOUT 120)
  endif()
endfunction()
