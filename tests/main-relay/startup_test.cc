// The start-up pieces that run in-process: the relay's flags, the UDP port
// check, the port-in-use message, key masking and signal delivery.
#include "main-relay/startup.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "base/flags.h"
#include "main-relay/keymask.h"
#include "main-relay/signals.h"
#include "sync/queue.h"

namespace velto::relay {
namespace {

// Parsing an empty argument list must return false, leaving each field at the default
// RegisterFlags gave it.
TEST(RelayFlagsTest, DefaultsAndSummary) {
  Config cfg;
  flags::FlagSet fs("velto-relay");
  std::string out;
  // Collects anything the flag set prints; the final check expects nothing at all.
  fs.SetOutput([&](std::string_view s) { out += s; });
  RegisterFlags(fs, cfg);
  std::vector<std::string_view> none;
  ASSERT_FALSE(fs.Parse(none));
  EXPECT_EQ(cfg.key, "");
  EXPECT_EQ(cfg.udpPort, 41000);
  EXPECT_EQ(cfg.wsHost, "wss://relay.velto.example/relay");
  EXPECT_EQ(cfg.logLevel, "info");
  EXPECT_EQ(cfg.pprof, "");
  EXPECT_FALSE(cfg.version);

  // Alphabetical, with kinds, and defaults only where they are not empty.
  const std::string usage = fs.Usage();
  const char* kOrder[] = {"  -key string\n",   "  -log-level string\n", "  -pprof string\n",
                          "  -udp-port int\n", "  -version\n",          "  -ws-host string\n"};
  size_t at = 0;
  for (const char* entry : kOrder) {
    // Each entry is searched from the previous match, so a flag listed out of order is not found
    // and the assertion fails.
    size_t pos = usage.find(entry, at);
    ASSERT_NE(pos, std::string::npos) << entry << " in\n" << usage;
    at = pos;
  }
  EXPECT_NE(usage.find("\tUDP port for relay traffic (default 41000)\n"), std::string::npos);
  EXPECT_NE(usage.find("\tlog level (debug, info, warn, error) (default \"info\")\n"),
            std::string::npos);
  EXPECT_NE(usage.find("\tvelto relay websocket host (default "
                       "\"wss://relay.velto.example/relay\")\n"),
            std::string::npos);
  EXPECT_NE(usage.find("\tprint version and exit\n"), std::string::npos);
  // With empty string defaults left out of the usage, this :6060 can only come from a help text.
  EXPECT_NE(usage.find(":6060"), std::string::npos);
  // Empty string defaults and false boolean defaults are never printed.
  EXPECT_EQ(usage.find("(default \"\")"), std::string::npos);
  EXPECT_EQ(usage.find("(default false)"), std::string::npos);
  EXPECT_EQ(out, "");
}

TEST(ResolveUDPPortTest, RangeIsZeroTo65535) {
  struct Case {
    int64_t port;
    const char* err;
  };
  // Both bounds, 0 and 65535, are accepted and one past either end fails; INT64_MIN shows the
  // message prints the full 64-bit value.
  constexpr Case kCases[] = {
      {0, nullptr},
      {41000, nullptr},
      {65535, nullptr},
      {65536, "address 65536: invalid port"},
      {70000, "address 70000: invalid port"},
      {-1, "address -1: invalid port"},
      {INT64_MIN, "address -9223372036854775808: invalid port"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.port);
    Result<uint16_t> r = ResolveUDPPort(c.port);
    if (c.err == nullptr) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, c.port);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(PortInUseMessageTest, EndsWithPortAndBackquote) {
  // The port passed in is the one printed at the end of the suggested command.
  EXPECT_EQ(PortInUseMessage(41000),
            "failed to listen on UDP: port already in use \xE2\x80\x94 another velto-relay "
            "process may already be running. Check with `systemctl status velto-relay` or "
            "`ss -lun sport = :41000`");
}

TEST(KeyMaskTest, MaskedCopyAndScrubbedArgv) {
  std::vector<std::string_view> args = {"-key=abc", "-udp-port", "5", "--key", "defgh", "-key="};
  Config cfg;
  flags::FlagSet fs("velto-relay");
  RegisterFlags(fs, cfg);
  ASSERT_FALSE(fs.Parse(args));
  // Three key values are given; cfg keeps the last, empty one.
  ASSERT_EQ(cfg.key, "");  // the last one wins
  // Locations of every key value, not only the one kept, so all three get masked.
  std::vector<flags::ValueLocation> locs = fs.Locations("key");

  // The copy uses a fixed eight asterisks whatever the value's length, even for the empty value,
  // so the output hides how long a key was.
  EXPECT_EQ(MaskedArgs(args, locs),
            (std::vector<std::string>{"-key=********", "-udp-port", "5", "--key", "********",
                                      "-key=********"}));

  // Writable copies standing in for argv.
  std::vector<std::string> storage(args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  // In place, each character of a value becomes an asterisk, so the lengths stay as they were and
  // the empty value is left as it is.
  ScrubArgs(argv, locs);
  EXPECT_STREQ(argv[0], "-key=***");
  EXPECT_STREQ(argv[1], "-udp-port");
  EXPECT_STREQ(argv[2], "5");
  EXPECT_STREQ(argv[3], "--key");
  EXPECT_STREQ(argv[4], "*****");
  EXPECT_STREQ(argv[5], "-key=");
}

TEST(KeyMaskTest, IgnoresLocationsOutsideArgs) {
  std::vector<std::string_view> args = {"-key=abc"};
  // Both locations point beyond the single argument, so neither the masked copy nor the argv
  // string changes.
  std::vector<flags::ValueLocation> locs = {{3, 0}, {0, 99}};
  EXPECT_EQ(MaskedArgs(args, locs), (std::vector<std::string>{"-key=abc"}));
  std::string a = "-key=abc";
  std::vector<char*> argv = {a.data()};
  ScrubArgs(argv, locs);
  EXPECT_EQ(a, "-key=abc");
}

// One test for the process-wide handlers: they stay installed afterwards.
TEST(NotifySignalsTest, SignalsLandOnTheQueueAndExtraOnesAreDropped) {
  // Capacity one: it can hold a single signal that no one has taken yet.
  sync::Queue<int> q(1);
  // A false result means the handlers were installed; both queues subscribe to SIGUSR2.
  ASSERT_FALSE(NotifySignals(q, {SIGUSR1, SIGUSR2}));
  sync::Queue<int> other(4);
  ASSERT_FALSE(NotifySignals(other, {SIGUSR2}));

  ASSERT_EQ(::raise(SIGUSR1), 0);
  std::optional<int> got = q.Take();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, SIGUSR1);

  // The queue holds one; the second signal finds it full and is dropped,
  // while the other subscriber gets both.
  ASSERT_EQ(::raise(SIGUSR2), 0);
  ASSERT_EQ(::raise(SIGUSR2), 0);
  EXPECT_EQ(other.Take(), SIGUSR2);
  EXPECT_EQ(other.Take(), SIGUSR2);
  EXPECT_EQ(q.TryTake(), SIGUSR2);
  EXPECT_EQ(q.TryTake(), std::nullopt);
}

}  // namespace
}  // namespace velto::relay
