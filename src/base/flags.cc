/*
 * Parses command-line flags into caller-owned variables and validates integer and boolean text.
 * Registration stores each flag in a name-ordered map with an untyped target pointer and its kind;
 * Parse walks the arguments, finds each flag, and hands its value text to Set. Set converts the
 * text by kind and, on failure, goes through Fail, which writes the error and the usage summary to
 * the output before returning. ParseInt sits on parseUint, which chooses the base from the prefix
 * and checks for overflow.
 */
#include "base/flags.h"

#include <unistd.h>

#include <cstdint>
#include <limits>

#include "base/log.h"

namespace velto::flags {

const Error kErrHelp = Error::New("flag: help requested");

namespace {

const Error kErrParse = Error::New("parse error");
const Error kErrRange = Error::New("value out of range");

char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (a base prefix counts as a digit).
// s is the text after any sign.
bool underscoreOK(std::string_view s) {
  // saw holds the class of the previous character: '^' at the start, '0' for a digit, '_' for an
  // underscore, '!' for anything else. A leading underscore fails because '^' is not '0'.
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  // A base prefix counts as a digit, so "0x_1F" passes while "_1" and "1__0" fail.
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  // Only hexadecimal text treats a–f as digits; elsewhere a letter is '!' and an underscore right
  // after it fails.
  for (; i < s.size(); i++) {
    char c = s[i];
    if (('0' <= c && c <= '9') || (hex && 'a' <= lower(c) && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A non-digit right after an underscore fails, so "1_x" is rejected here.
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore fails: "1_" ends with saw == '_'.
  return saw != '_';
}

// Unsigned magnitude in base 0. On overflow reports kErrRange at once, like
// the digit loop it mirrors, without looking at the rest of the text.
Result<uint64_t> parseUint(std::string_view s) {
  // A bare "0" is octal with no digits left and yields 0; "08" fails because 8 is not below base
  // 8.
  if (s.empty()) return kErrParse;
  const std::string_view s0 = s;
  unsigned base = 10;
  // The letter prefixes need at least one character after them, so "0x" on its own falls to the
  // octal branch and then fails on 'x'.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // cutoff is the smallest n whose product with base would overflow; for base 10 it is
  // 1844674407370955162, so n at or above it cannot take another digit.
  const uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if ('0' <= c && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ('a' <= lower(c) && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return kErrParse;
    }
    // Letters map to 10–35, so a letter beyond the base, such as 'g' in hexadecimal, is a parse
    // error and not a range error.
    if (d >= base) return kErrParse;
    if (n >= cutoff) return kErrRange;
    n *= base;
    uint64_t n1 = n + d;
    // Catches the wrap from adding the last digit when n * base is already close to the maximum.
    if (n1 < n) return kErrRange;
    n = n1;
  }
  // Underscores are skipped while accumulating and checked afterwards against the full text,
  // prefix included.
  if (underscores && !underscoreOK(s0)) return kErrParse;
  return n;
}

}  // namespace

// Parses the magnitude unsigned and applies the sign afterwards, so the most negative value, whose
// magnitude has no positive int64, still fits.
Result<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return kErrParse;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  Result<uint64_t> un = parseUint(s);
  // Parse errors pass straight through; a range error from the magnitude is reported as this
  // package's own kErrRange.
  if (!un.ok() && !un.error().Is(kErrRange)) return un.error();
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!un.ok()) return kErrRange;
  // Positive values must stay below 2^63; "-9223372036854775808" has magnitude exactly 2^63 and is
  // allowed only when negative.
  if (!neg && *un >= kCutoff) return kErrRange;
  if (neg && *un > kCutoff) return kErrRange;
  // Negation in unsigned arithmetic: 0 - 2^63 is 2^63, which converts to the minimum int64.
  if (neg) return static_cast<int64_t>(0 - *un);
  return static_cast<int64_t>(*un);
}

// Only the listed spellings are accepted; "yes" or "TrUe" is a parse error.
Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return kErrParse;
}

// The default output writes the whole text to standard error, retrying partial writes and silently
// dropping the rest on an error or zero-length write.
FlagSet::FlagSet(std::string name)
    : name_(std::move(name)), out_([](std::string_view text) {
        while (!text.empty()) {
          ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
          if (n <= 0) return;
          text.remove_prefix(static_cast<size_t>(n));
        }
      }) {}

// Registering a name again replaces the earlier flag, including its kind and recorded locations.
void FlagSet::Add(std::string name, Flag flag) { flags_.insert_or_assign(std::move(name), flag); }

// Each registration writes the default at once and keeps it as text for Defaults().
void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  Add(std::move(name), Flag{Kind::kString, std::move(usage), std::move(def), target, {}});
}

void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  Add(std::move(name), Flag{Kind::kInt, std::move(usage), std::to_string(def), target, {}});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  Add(std::move(name), Flag{Kind::kBool, std::move(usage), def ? "true" : "false", target, {}});
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    // zero marks a default that the summary leaves out: empty string, integer 0 or false.
    bool zero = false;
    switch (flag.kind) {
      case Kind::kString:
        line += " string";
        zero = flag.defText.empty();
        break;
      case Kind::kInt:
        line += " int";
        zero = flag.defText == "0";
        break;
      case Kind::kBool:
        zero = flag.defText == "false";
        break;
    }
    // A one-letter boolean keeps its usage on the same line; everything else
    // goes on the next, indented so that 4- and 8-column tabs both align.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Each newline in the usage text is followed by the same indent, so multi-line usage stays
    // aligned.
    for (char c : flag.usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // String defaults are quoted by the log quoting rules, so a default with spaces stays
    // readable.
    if (!zero) {
      line += " (default ";
      if (flag.kind == Kind::kString) {
        log::AppendQuoted(line, flag.defText);
      } else {
        line += flag.defText;
      }
      line += ")";
    }
    out += line;
    out += '\n';
  }
  return out;
}

std::string FlagSet::Usage() const { return "Usage of " + name_ + ":\n" + Defaults(); }

std::vector<ValueLocation> FlagSet::Locations(std::string_view name) const {
  auto it = flags_.find(name);
  if (it == flags_.end()) return {};
  return it->second.locations;
}

// Both texts go to the output before the error is returned, so callers need not print it again.
Error FlagSet::Fail(Error err) {
  out_(err.Message() + "\n");
  out_(Usage());
  return err;
}

// The value is quoted up front for use in either error message; the target is written only when
// conversion succeeds, so a bad value leaves the previous value in place.
Error FlagSet::Set(const std::string& name, Flag& flag, std::string_view value) {
  std::string quoted;
  log::AppendQuoted(quoted, value);
  switch (flag.kind) {
    case Kind::kString:
      *static_cast<std::string*>(flag.target) = std::string(value);
      return Error();
    case Kind::kInt: {
      Result<int64_t> v = ParseInt(value);
      if (!v.ok()) {
        return Fail(Error::Wrap("invalid value " + quoted + " for flag -" + name, v.error()));
      }
      *static_cast<int64_t*>(flag.target) = *v;
      return Error();
    }
    case Kind::kBool: {
      Result<bool> v = ParseBool(value);
      if (!v.ok()) {
        return Fail(Error::Wrap("invalid boolean value " + quoted + " for -" + name, v.error()));
      }
      *static_cast<bool*>(flag.target) = *v;
      return Error();
    }
  }
  return Error();
}

// rest_ is cleared first so Args() never shows leftovers from an earlier call, even when this
// parse fails.
Error FlagSet::Parse(std::span<const std::string_view> args) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    std::string_view s = args[i];
    // A lone "-" or any argument not starting with '-' stops parsing and is left in Args().
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      // i is advanced before breaking so that "--" is not included in Args().
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        i++;
        break;
      }
    }
    std::string_view name = s.substr(minuses);
    // Rejects "---x", "-=x" and "--=x"; the '=' search below starts at 1 for the same reason.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(Error::New("bad flag syntax: " + std::string(s)));
    }
    // flagArg is the index of the flag's own argument, recorded as the location of an inline
    // "=value".
    const size_t flagArg = i++;
    bool hasValue = false;
    std::string_view value;
    size_t valueOffset = 0;
    // valueOffset counts the dashes too: for "-port=80" minuses is 1 and eq is 4, so the offset 6
    // points at '8' in the original argument.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      valueOffset = minuses + eq + 1;
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        out_(Usage());
        return kErrHelp;
      }
      return Fail(Error::New("flag provided but not defined: -" + std::string(name)));
    }
    Flag& flag = it->second;
    // A boolean never takes the next argument as its value, so "-v false" sets v to true and
    // leaves "false" for the next loop iteration, where parsing stops.
    if (flag.kind == Kind::kBool) {
      if (!hasValue) {
        *static_cast<bool*>(flag.target) = true;
        continue;
      }
      flag.locations.push_back({flagArg, valueOffset});
      if (Error err = Set(it->first, flag, value); err) return err;
      continue;
    }
    ValueLocation where{flagArg, valueOffset};
    // Any next argument is taken as the value, even one starting with '-', so "-name -x" gives
    // name the value "-x".
    if (!hasValue && i < args.size()) {
      where = {i, 0};
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) {
      return Fail(Error::New("flag needs an argument: -" + std::string(name)));
    }
    flag.locations.push_back(where);
    if (Error err = Set(it->first, flag, value); err) return err;
  }
  // Whatever follows the stopping point, including the argument that stopped it, becomes Args().
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Error();
}

}  // namespace velto::flags
