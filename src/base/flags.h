// Command-line flags in the single-dash convention: -name=value, -name value,
// --name value, bare booleans (-version, -version=false), integers with base
// prefixes (0x1F, 0o17, 017, 0b101, 1_000). Parsing stops at the first
// argument that is not a flag, or after a lone "--".
//
//   flags::FlagSet fs("velto-relay");
//   int64_t port = 0;
//   fs.Int("udp-port", &port, 41000, "UDP port for relay traffic");
//   if (Error err = fs.Parse(args); err) { ... }
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::flags {

// Returned by Parse when -h or -help was given and no flag of that name is
// defined. The usage summary has already been written.
extern const Error kErrHelp;

// Go's strconv rules for base 0: optional sign, then 0x/0X hexadecimal,
// 0o/0O or a leading 0 octal, 0b/0B binary, otherwise decimal; underscores
// only between digits (or after a base prefix). Errors are "parse error" and
// "value out of range".
Result<int64_t> ParseInt(std::string_view s);
// 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view s);

// Where a flag's value was found: args[arg], starting at byte offset.
// offset is 0 for "-name value" and past the '=' for "-name=value".
struct ValueLocation {
  size_t arg = 0;
  size_t offset = 0;
};

// A set of flags and the parser over them. Not thread-safe; meant to be
// filled and parsed once on the start-up thread. The targets passed to the
// registration calls must outlive Parse.
class FlagSet {
 public:
  // Receives the error and usage texts (default: standard error).
  using Output = std::function<void(std::string_view text)>;

  // name appears in "Usage of <name>:".
  explicit FlagSet(std::string name);

  void SetOutput(Output out) { out_ = std::move(out); }

  // Each sets *target to the default at once. Names must be unique.
  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Int(std::string name, int64_t* target, int64_t def, std::string usage);
  void Bool(std::string name, bool* target, bool def, std::string usage);

  // Parses args (without the program name). On an undefined flag or a bad
  // value writes the error and the usage summary to the output and returns
  // that error; on -h/-help writes the usage and returns kErrHelp.
  Error Parse(std::span<const std::string_view> args);

  // The arguments left after parsing stopped ("--" itself excluded).
  const std::vector<std::string_view>& Args() const { return rest_; }

  // Every place a value of flag name was taken from, in order (a flag may be
  // given more than once; the last value wins). Empty for booleans given
  // bare.
  std::vector<ValueLocation> Locations(std::string_view name) const;

  // "Usage of <name>:\n" followed by the flag summary.
  std::string Usage() const;
  // One entry per flag in name order: "  -name kind\n    \tusage (default ...)\n".
  std::string Defaults() const;

 private:
  enum class Kind { kString, kInt, kBool };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string defText;  // the default as text, for the summary
    void* target;
    std::vector<ValueLocation> locations;
  };

  void Add(std::string name, Flag flag);
  Error Fail(Error err);
  Error Set(const std::string& name, Flag& flag, std::string_view value);

  std::string name_;
  Output out_;
  std::map<std::string, Flag, std::less<>> flags_;  // ordered by name
  std::vector<std::string_view> rest_;
};

}  // namespace velto::flags
