/*
 * Reads .env files. parse_dotenv turns text into ordered name/value entries, and find_dotenv looks
 * for the nearest .env from a start directory up to the root. load_dotenv combines the two and
 * exports only allowed names into the process environment, without overwriting existing variables.
 * print_dotenv_outcome reports load_dotenv's result on the given streams.
 */
#include "zelk/core/dotenv.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace zelk::core {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

std::size_t skip_blanks(std::string_view line, std::size_t at) {
  while (at < line.size() && is_blank(line[at])) ++at;
  return at;
}

// What may follow a closing quote: blanks, then optionally a comment.
std::optional<std::size_t> junk_after_quote(std::string_view line, std::size_t at) {
  at = skip_blanks(line, at);
  if (at == line.size() || line[at] == '#') return std::nullopt;
  return at;
}

// One line that is neither blank nor a comment. The error is the byte index
// of the fault.
std::expected<DotenvEntry, std::size_t> parse_line(std::string_view line, std::size_t at) {
  constexpr std::string_view kExport = "export";
  // "export" followed by a blank and then something other than '=' is skipped, so "export FOO=1"
  // defines FOO. "export" alone and "export=1" are read as the name export.
  if (line.substr(at).starts_with(kExport) && at + kExport.size() < line.size() &&
      is_blank(line[at + kExport.size()])) {
    const std::size_t after = skip_blanks(line, at + kExport.size());
    // "export = 1" names a variable called export.
    if (after < line.size() && line[after] != '=') at = after;
  }

  const std::size_t name_start = at;
  // A name is a letter or underscore followed by letters, digits or underscores.
  if (at == line.size() || !is_name_start(line[at])) return std::unexpected(at);
  while (at < line.size() && is_name_char(line[at])) ++at;
  DotenvEntry entry{std::string(line.substr(name_start, at - name_start)), {}};

  at = skip_blanks(line, at);
  if (at == line.size() || line[at] != '=') return std::unexpected(at);
  at = skip_blanks(line, at + 1);
  // "FOO=" and "FOO=   " both give an empty value.
  if (at == line.size()) return entry;

  const char first = line[at];
  // Single quotes keep everything between them literally, with no escapes.
  if (first == '\'') {
    const std::size_t close = line.find('\'', at + 1);
    if (close == std::string_view::npos) return std::unexpected(at);
    entry.value = std::string(line.substr(at + 1, close - at - 1));
    if (auto junk = junk_after_quote(line, close + 1)) return std::unexpected(*junk);
    return entry;
  }
  if (first == '"') {
    const std::size_t open = at;
    for (++at; at < line.size(); ++at) {
      const char c = line[at];
      if (c == '"') {
        if (auto junk = junk_after_quote(line, at + 1)) return std::unexpected(*junk);
        return entry;
      }
      if (c != '\\') {
        entry.value += c;
        continue;
      }
      if (at + 1 == line.size()) return std::unexpected(open);
      // Only these escapes exist; any other backslash pair is an error at the backslash.
      switch (line[at + 1]) {
        case 'n': entry.value += '\n'; break;
        case 'r': entry.value += '\r'; break;
        case 't': entry.value += '\t'; break;
        case '"': entry.value += '"'; break;
        case '\'': entry.value += '\''; break;
        case '\\': entry.value += '\\'; break;
        case '$': entry.value += '$'; break;
        default: return std::unexpected(at);
      }
      ++at;
    }
    // The line ended with no closing quote.
    return std::unexpected(open);
  }

  // Unquoted: a '#' after a blank starts a comment; trailing blanks go.
  std::size_t end = at;
  while (end < line.size() && !(line[end] == '#' && is_blank(line[end - 1]))) ++end;
  while (end > at && is_blank(line[end - 1])) --end;
  // In the scan above, end starts past the '=', so line[end - 1] always exists. "a#b" keeps its
  // '#', while "a #b" stops at the '#' and the trailing blank is trimmed, giving "a".
  entry.value = std::string(line.substr(at, end - at));
  return entry;
}

// Flushes after each message so it appears at once even on a buffered stream.
void write_line(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

// Lines end at '\n', with one trailing '\r' removed, and blank and '#' lines are skipped.
// Duplicate names stay, in file order. The first bad line fails the whole text, and the message
// quotes that line.
std::expected<std::vector<DotenvEntry>, std::string> parse_dotenv(std::string_view text) {
  std::vector<DotenvEntry> entries;
  while (!text.empty()) {
    const std::size_t break_at = text.find('\n');
    std::string_view line = text.substr(0, break_at);
    text = break_at == std::string_view::npos ? std::string_view{} : text.substr(break_at + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    const std::size_t start = skip_blanks(line, 0);
    if (start == line.size() || line[start] == '#') continue;
    auto entry = parse_line(line, start);
    if (!entry) {
      return std::unexpected(fmt::format("Error parsing line: '{}', error at line index: {}", line, entry.error()));
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) return std::nullopt;
  while (true) {
    const auto candidate = dir / ".env";
    // is_regular_file follows symbolic links and reports false on error, so the search simply
    // moves up a level.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    // The root has no relative part, so the walk ends once the root has been checked.
    if (!dir.has_relative_path()) return std::nullopt;
    dir = dir.parent_path();
  }
}

DotenvOutcome load_dotenv(const std::filesystem::path& start, std::span<const std::string_view> allowed) {
  const auto path = find_dotenv(start);
  if (!path) return DotenvNotFound{};
  // A file that cannot be opened or fully read is reported as not found rather than as a failure.
  std::ifstream file(*path, std::ios::binary);
  if (!file.is_open()) return DotenvNotFound{};
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return DotenvNotFound{};

  auto entries = parse_dotenv(text.str());
  if (!entries) return DotenvFailed{std::move(entries.error())};
  for (const auto& entry : *entries) {
    // Names not in allowed are ignored.
    if (std::ranges::find(allowed, entry.name) == allowed.end()) continue;
    // overwrite = 0: the environment's value wins, and so does a file's first one.
    ::setenv(entry.name.c_str(), entry.value.c_str(), 0);
  }
  return DotenvLoaded{*path};
}

void print_dotenv_outcome(const DotenvOutcome& outcome, std::FILE* out, std::FILE* err) {
  if (const auto* loaded = std::get_if<DotenvLoaded>(&outcome)) {
    write_line(out, fmt::format("✓ Environment variables loaded from: {}\n", loaded->path.string()));
  } else if (std::holds_alternative<DotenvNotFound>(outcome)) {
    write_line(out, "ℹ No .env file found - using system environment variables only\n");
  } else {
    write_line(err, fmt::format("⚠ Error loading .env file: {} - continuing with system environment variables\n",
                                std::get<DotenvFailed>(outcome).error));
  }
}

}  // namespace zelk::core
