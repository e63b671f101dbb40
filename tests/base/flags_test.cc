/*
 * Tests the flag parser in two parts: ParseInt and ParseBool on their own, then a FlagSet that
 * Fixture sets up with the relay's flags and a captured output. Parse gives an Error that tests
 * false on success. On failure it writes the message and then the usage to the output. Arguments
 * left unparsed stay in Args, and Locations tells where each string value came from.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::flags {
namespace {

TEST(ParseIntTest, GoBaseZeroRules) {
  struct Case {
    const char* in;
    int64_t want;
    const char* err;  // nullptr when the text parses
  };
  // The base comes from the prefix: 0x or 0X for hex, 0o or a bare leading 0 for octal, 0b for
  // binary, otherwise decimal. An underscore may only sit between digits or just after a prefix,
  // so "0_17" is 15 but "_10", "10_" and "1__0" fail. Bad text gives "parse error", while digits
  // beyond int64 give "value out of range": INT64_MIN parses, but one past INT64_MAX does not.
  constexpr Case kCases[] = {
      {"41000", 41000, nullptr},
      {"0", 0, nullptr},
      {"+7", 7, nullptr},
      {"-1", -1, nullptr},
      {"0x1F", 31, nullptr},
      {"0XfF", 255, nullptr},
      {"0o17", 15, nullptr},
      {"017", 15, nullptr},
      {"0b101", 5, nullptr},
      {"1_000", 1000, nullptr},
      {"0x_1F", 31, nullptr},
      {"0_17", 15, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"", 0, "parse error"},
      {"+", 0, "parse error"},
      {"abc", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_10", 0, "parse error"},
      {"10_", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"99999999999999999999999", 0, "value out of range"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    Result<int64_t> got = ParseInt(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// Only these twelve spellings are accepted; other mixed case, such as "tRUE", fails.
TEST(ParseBoolTest, AcceptsExactlyTheUsualSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(ParseBool(t).ok());
    EXPECT_TRUE(*ParseBool(t));
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(ParseBool(f).ok());
    EXPECT_FALSE(*ParseBool(f));
  }
  for (const char* bad : {"", "yes", "tRUE", "2", "on"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseBool(bad).ok());
  }
}

// The relay's own flag set, with a captured output.
struct Fixture {
  // out collects every text the FlagSet writes, so tests can compare it with "" or with kUsage.
  std::string out;
  std::string key, wsHost, logLevel, pprof;
  int64_t port = 0;
  bool version = false;
  FlagSet fs{"velto-relay"};

  // Flags are registered in a different order from the one kUsage lists them in, which shows that
  // the usage text sorts flags by name.
  Fixture() {
    fs.SetOutput([this](std::string_view s) { out += s; });
    fs.String("key", &key, "", "relay key");
    fs.Int("udp-port", &port, 41000, "UDP port for relay traffic");
    fs.String("ws-host", &wsHost, "wss://relay.velto.example/relay", "velto relay websocket host");
    fs.String("log-level", &logLevel, "info", "log level (debug, info, warn, error)");
    fs.String("pprof", &pprof, "", "serve profiling pages on this address");
    fs.Bool("version", &version, false, "print version and exit");
  }

  Error Parse(std::vector<std::string_view> args) { return fs.Parse(args); }
};

// A default is shown only when it is not empty and not false, so key, pprof and version have no
// default suffix. String defaults are quoted, and the bool flag shows no type word.
constexpr const char* kUsage =
    "Usage of velto-relay:\n"
    "  -key string\n"
    "    \trelay key\n"
    "  -log-level string\n"
    "    \tlog level (debug, info, warn, error) (default \"info\")\n"
    "  -pprof string\n"
    "    \tserve profiling pages on this address\n"
    "  -udp-port int\n"
    "    \tUDP port for relay traffic (default 41000)\n"
    "  -version\n"
    "    \tprint version and exit\n"
    "  -ws-host string\n"
    "    \tvelto relay websocket host (default \"wss://relay.velto.example/relay\")\n";

// With no arguments, every flag keeps its registered default and nothing is written.
TEST(FlagSetTest, DefaultsWithoutArguments) {
  Fixture f;
  ASSERT_FALSE(f.Parse({}));
  EXPECT_EQ(f.port, 41000);
  EXPECT_EQ(f.logLevel, "info");
  EXPECT_EQ(f.wsHost, "wss://relay.velto.example/relay");
  EXPECT_FALSE(f.version);
  EXPECT_EQ(f.out, "");
}

TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    const char* key;
    int64_t port;
    bool version;
    std::vector<std::string_view> rest;
  };
  // A flag may start with one or two dashes. Its value comes after = or as the next argument, even
  // when that argument starts with a dash. A bool takes a value only after =, so a following
  // "false" stops parsing and stays in Args. Parsing also stops at the first word that is not a
  // flag or at a lone dash, while "--" stops parsing and is removed. "0_100" is octal, so it gives
  // 64.
  const Case kCases[] = {
      {"equals", {"-key=k1", "-udp-port=5"}, "k1", 5, false, {}},
      {"blank", {"-key", "k1", "-udp-port", "5"}, "k1", 5, false, {}},
      {"two dashes", {"--key", "k1", "--udp-port=0x10"}, "k1", 16, false, {}},
      {"value with equals", {"-key=a=b"}, "a=b", 41000, false, {}},
      {"value that looks like a flag", {"-key", "-version"}, "-version", 41000, false, {}},
      {"empty value", {"-key="}, "", 41000, false, {}},
      {"bare bool", {"-version"}, "", 41000, true, {}},
      {"bool =true", {"--version=true"}, "", 41000, true, {}},
      {"bool =0", {"-version", "-version=0"}, "", 41000, false, {}},
      {"bool takes no blank value",
       {"-version", "false", "-key=k"},
       "",
       41000,
       true,
       {"false", "-key=k"}},
      {"last wins", {"-key=a", "-key=b"}, "b", 41000, false, {}},
      {"negative int", {"-udp-port", "-1"}, "", -1, false, {}},
      {"octal and underscores", {"-udp-port=0_100"}, "", 64, false, {}},
      {"stray word stops", {"relay", "-key=k"}, "", 41000, false, {"relay", "-key=k"}},
      {"lone dash stops", {"-", "-key=k"}, "", 41000, false, {"-", "-key=k"}},
      {"double dash stops and is eaten", {"-version", "--", "-key=k"}, "", 41000, true, {"-key=k"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Error err = f.Parse(c.args);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(f.key, c.key);
    EXPECT_EQ(f.port, c.port);
    EXPECT_EQ(f.version, c.version);
    EXPECT_EQ(f.fs.Args(), c.rest);
    EXPECT_EQ(f.out, "");
  }
}

TEST(FlagSetTest, ErrorsPrintMessageThenUsage) {
  struct Case {
    std::vector<std::string_view> args;
    const char* msg;
  };
  // The message names the flag with a single dash however it was written, so "--nope=1" reports
  // "-nope". A bad value is shown quoted with escapes, as "\t" shows, and an earlier valid flag
  // does not suppress the error.
  const Case kCases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-udp-port=abc"}, "invalid value \"abc\" for flag -udp-port: parse error"},
      {{"-udp-port", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -udp-port: value out of range"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"-key"}, "flag needs an argument: -key"},
      {{"---key=k"}, "bad flag syntax: ---key=k"},
      {{"-=k"}, "bad flag syntax: -=k"},
      {{"-key=k", "-udp-port=\t"}, "invalid value \"\\t\" for flag -udp-port: parse error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.msg);
    Fixture f;
    Error err = f.Parse(c.args);
    ASSERT_TRUE(err);
    // Ordinary failures are not kErrHelp; that value is what the help test uses to tell help apart
    // from failure.
    EXPECT_FALSE(err.Is(kErrHelp));
    EXPECT_EQ(err.Message(), c.msg);
    EXPECT_EQ(f.out, std::string(c.msg) + "\n" + kUsage);
  }
}

// -h and -help, with one or two dashes and even with =1, end parsing at once: the undefined "-x"
// after them is never reported, and only the usage is written.
TEST(FlagSetTest, HelpPrintsUsageOnly) {
  for (std::string_view arg : {"-h", "-help", "--help", "-h=1"}) {
    SCOPED_TRACE(arg);
    Fixture f;
    Error err = f.Parse({"-key=k", arg, "-x"});
    ASSERT_TRUE(err.Is(kErrHelp));
    EXPECT_EQ(f.out, kUsage);
  }
}

// Locations gives, for each value a string flag took, the argument index and the byte offset where
// the value starts. For "-key=" the offset 5 is the end of the argument, an empty value. -version,
// given without a value, records nothing.
TEST(FlagSetTest, LocationsPointAtEveryTakenValue) {
  Fixture f;
  std::vector<std::string_view> args = {"-key=abc", "--udp-port", "7",       "--key",
                                        "def",      "-key=",      "-version"};
  ASSERT_FALSE(f.Parse(args));
  std::vector<ValueLocation> keys = f.fs.Locations("key");
  ASSERT_EQ(keys.size(), 3u);
  // "-key=abc" yields offset 5, past "-key="; for "--key" "def" the value is the whole next
  // argument, at index 4.
  EXPECT_EQ(args[keys[0].arg].substr(keys[0].offset), "abc");
  EXPECT_EQ(keys[0].arg, 0u);
  EXPECT_EQ(args[keys[1].arg].substr(keys[1].offset), "def");
  EXPECT_EQ(keys[1].arg, 4u);
  EXPECT_EQ(keys[2].arg, 5u);
  EXPECT_EQ(keys[2].offset, 5u);
  EXPECT_TRUE(f.fs.Locations("version").empty());
  EXPECT_TRUE(f.fs.Locations("nope").empty());
}

}  // namespace
}  // namespace velto::flags
