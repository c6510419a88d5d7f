# Backtraces in panic reports: Boost.Stacktrace resolved by libbacktrace, so
# frames carry file and line. Without this file the panic hook still builds,
# with Boost.Stacktrace's header-only symbol names.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS stacktrace_backtrace)
target_link_libraries(zelk_host PRIVATE Boost::stacktrace_backtrace ${CMAKE_DL_LIBS})
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/src/panic_hook.cpp TARGET_DIRECTORY zelk_host
                            PROPERTIES COMPILE_DEFINITIONS BOOST_STACKTRACE_LINK)
