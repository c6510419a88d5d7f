#pragma once
// The `.env` reader.
//
// A `.env` file is searched in a directory and then in each of its parents.
// Its lines are `NAME=value`; blank lines and lines starting with `#` are
// skipped, and a line may start with `export `. Values are unquoted (trailing
// blanks and a ` #` comment dropped), single-quoted (literal) or double-quoted
// (escapes \n \r \t \" \' \\ \$). A quote must close on its own line.
//
// A line cannot be parsed when its name is missing or holds a character other
// than ASCII letters, digits and `_` (or starts with a digit), when no `=`
// follows the name, when a quote is not closed, when a double-quoted value
// holds an unknown escape, or when anything but a comment follows a quote.
//
// Only the variables this system reads are taken from the file, and a
// variable already in the environment keeps its value: a stray `.env` up the
// tree cannot change anything else about the process.

#include <array>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelk::core {

// Every environment variable of ours that a `.env` file may supply.
inline constexpr std::array<std::string_view, 3> kDotenvVariables = {
    "VITE_VENDURE_API_URL",
    "ZELK_HOST_ENRICHMENT_ENABLED",
    "ZELK_FRAME_TRACE",
};

struct DotenvEntry {
  std::string name;
  std::string value;

  friend bool operator==(const DotenvEntry&, const DotenvEntry&) = default;
};

// The entries in file order, or "Error parsing line: '{line}', error at line
// index: {byte index of the fault in that line}". Pure; any thread.
[[nodiscard]] std::expected<std::vector<DotenvEntry>, std::string> parse_dotenv(std::string_view text);

// The first `.env` file (a regular file, or a link to one) in `start` or one
// of its parents; none when there is none. Any thread.
[[nodiscard]] std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

struct DotenvLoaded {
  std::filesystem::path path;  // absolute
};
// No file anywhere up the tree, or it could not be read.
struct DotenvNotFound {};
struct DotenvFailed {
  std::string error;  // the parse error text
};
using DotenvOutcome = std::variant<DotenvLoaded, DotenvNotFound, DotenvFailed>;

// Finds the file from `start`, parses it and sets each listed variable that is
// not set yet. On a parse error nothing is set. Changes the process
// environment: call it while no other thread reads the environment.
DotenvOutcome load_dotenv(const std::filesystem::path& start,
                          std::span<const std::string_view> allowed = kDotenvVariables);

// Prints the one start-up line for the outcome: loaded and not found to `out`,
// a failure to `err`. Write errors are ignored. Any thread.
void print_dotenv_outcome(const DotenvOutcome& outcome, std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace zelk::core
