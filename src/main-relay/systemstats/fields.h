// Field splitting and number parsing shared by the /proc parsers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velto::systemstats {

// Calls f(field) for each run of non-blank characters of line, in order,
// until f returns false. Blanks are space, tab, vertical tab, form feed and
// carriage return.
template <typename F>
void forEachField(std::string_view line, F&& f) {
  constexpr std::string_view kBlanks = " \t\v\f\r\n";
  size_t pos = 0;
  while (true) {
    const size_t start = line.find_first_not_of(kBlanks, pos);
    if (start == std::string_view::npos) return;
    size_t end = line.find_first_of(kBlanks, start);
    if (end == std::string_view::npos) end = line.size();
    if (!f(line.substr(start, end - start))) return;
    pos = end;
  }
}

// Calls f(line) for each piece of text between line feeds, the last piece
// included (even when empty).
template <typename F>
void forEachLine(std::string_view text, F&& f) {
  size_t pos = 0;
  while (true) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      f(text.substr(pos));
      return;
    }
    f(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

// An unsigned decimal 64-bit number: one or more digits and nothing else (no
// sign, no blanks, no base prefix); nullopt when malformed or above 2^64 - 1.
std::optional<uint64_t> parseDecimalU64(std::string_view s);

}  // namespace velto::systemstats
