/*
 * Tests the log package's text output: key=value lines with a timestamp in the local zone, level
 * names with numeric offsets, quoting of values, durations, floats, and the plain format.
 * ZoneGuard pins TZ for one test and restores it afterwards. FakeClock and Capture make each line
 * exact.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace velto::log {
namespace {

// Pins the local zone for the time formatting tests.
class ZoneGuard {
 public:
  // tzset must follow setenv so the C library reads TZ again. had_ tells an unset TZ apart from an
  // empty one, so the destructor can restore either.
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(LogTest, LineFormatWithTypedValues) {
  // CET-1 is a POSIX TZ string for one hour east of UTC, so the fake clock's 09:15:30Z is written
  // as 10:15:30+01:00.
  ZoneGuard zone("CET-1");
  FakeClock clock;  // 2026-03-04T09:15:30Z
  clock.Advance(milliseconds(123));
  Capture cap(kDebug, clock);
  velto::Error err = velto::Error::New("insert failed");
  velto::Error none;
  Info("pprof listening", {{"addr", ":6060"}});
  // Each value type has its own form. An empty optional and an ok Error print <nil>, a Duration
  // prints as 1m0s, a failed Error prints its quoted message, and an Endpoint prints its address
  // text.
  Debug("reporting relay stats", {{"active_connections_count", 2},
                                  {"cpu_busy_percent", 3.52},
                                  {"memory_percent", std::optional<double>()},
                                  {"retry_in", minutes(1)},
                                  {"error", err},
                                  {"write_err", none},
                                  {"from", Endpoint::V4(203, 0, 113, 5, 7000)},
                                  {"ok", true}});
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "time=2026-03-04T10:15:30.123+01:00 level=INFO msg=\"pprof listening\" addr=:6060");
  EXPECT_EQ(lines[1],
            "time=2026-03-04T10:15:30.123+01:00 level=DEBUG msg=\"reporting relay stats\" "
            "active_connections_count=2 cpu_busy_percent=3.52 memory_percent=<nil> retry_in=1m0s "
            "error=\"insert failed\" write_err=<nil> from=203.0.113.5:7000 ok=true");
}

TEST(LogTest, UtcIsWrittenAsZ) {
  ZoneGuard zone("UTC0");
  FakeClock clock;
  Capture cap(kDebug, clock);
  Warn("x");
  EXPECT_EQ(cap.Lines().at(0), "time=2026-03-04T09:15:30.000Z level=WARN msg=x");
}

// Levels are ints. With the threshold at kWarn+1, plain Warn and kDebug-2 are dropped, while Error
// and kWarn+2 (written WARN+2) are kept.
TEST(LogTest, LevelFilteringAndOffsets) {
  Capture cap(kWarn + 1);
  Warn("hidden");
  Error("shown");
  Log(kWarn + 2, "offset");
  Log(kDebug - 2, "low");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=ERROR msg=shown"), std::string::npos);
  EXPECT_NE(lines[1].find("level=WARN+2 msg=offset"), std::string::npos);
  EXPECT_EQ(cap.Find("shown").size(), 1u);
}

// Base names are case-insensitive and map to -4, 0, 4 and 8. A sign and digits after a name add an
// offset, while a bare offset or a sign with no digits is rejected.
TEST(LogTest, ParseLevel) {
  struct Case {
    const char* text;
    std::optional<int> want;
  };
  const Case kCases[] = {
      {"info", 0},
      {"INFO", 0},
      {"debug", -4},
      {"Warn", 4},
      {"error", 8},
      {"warn+1", 5},
      {"DEBUG-2", -6},
      {"error+1", 9},
      {"", std::nullopt},
      {"verbose", std::nullopt},
      {"warn+x", std::nullopt},
      {"warn+", std::nullopt},
      {"+1", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseLevel(c.text), c.want);
  }
}

TEST(LogTest, Quoting) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"nl\n", "\"nl\\n\""},
      {"bell\x07", "\"bell\\a\""},
      {"\x01", "\"\\x01\""},
      {"back\\slash", "back\\slash"},
      {"<nil>", "<nil>"},
      {"em\xE2\x80\x94"
       "dash",
       "em\xE2\x80\x94"
       "dash"},                             // printable outside ASCII stays
      {"nb\xC2\xA0sp", "\"nb\\u00a0sp\""},  // a space outside ASCII
      {"bad\xFF", "\"bad\\xff\""},          // invalid UTF-8
      {"ls\xE2\x80\xA8", "\"ls\\u2028\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendMaybeQuoted(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Hours and minutes always carry the lower units down to seconds, as in 1m0s and 2h0m3s. Values
// under a second use ms, µs or ns with a decimal fraction, such as 1.5ms.
TEST(LogTest, Durations) {
  struct Case {
    Duration d;
    const char* want;
  };
  const Case kCases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {milliseconds(500), "500ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {minutes(1), "1m0s"},
      {minutes(15), "15m0s"},
      {seconds(90), "1m30s"},
      {hours(2) + seconds(3), "2h0m3s"},
      {-seconds(1), "-1s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

// Floats print in their shortest round-trip form. They switch to exponent form when the decimal
// exponent is below -4 or at least 6: 100000 stays plain but 1234567 becomes 1.234567e+06.
TEST(LogTest, Floats) {
  struct Case {
    double d;
    const char* want;
  };
  const Case kCases[] = {
      {3.52, "3.52"},
      {0, "0"},
      {912, "912"},
      {41.07, "41.07"},
      {100000, "100000"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendFloat(out, c.d);
    EXPECT_EQ(out, c.want);
  }
}

// The plain format is a slashed date, the time to the second, the level name and the message,
// ending in a newline.
TEST(LogTest, PlainDefaultFormat) {
  ZoneGuard zone("UTC0");
  FakeClock clock;
  std::string got;
  Logger logger(
      kInfo, [&got](std::string_view l) { got.assign(l); }, Logger::Format::kPlain, clock);
  logger.Log(kError, "--key is required", {});
  EXPECT_EQ(got, "2026/03/04 09:15:30 ERROR --key is required\n");
}

}  // namespace
}  // namespace velto::log
