/*
 * Hands the whole process to run_entry and returns its exit code.
 */
#include "zelk/host/entry.hpp"

int main(int argc, char** argv) { return zelk::host::run_entry(argc, argv); }
