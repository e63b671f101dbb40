// The built velto-relay binary from the outside: exit statuses and outputs of
// start-up, the log line format, shutdown by signal, probes, the relay key
// kept out of sight, and a profiling address that is taken.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "main-relay/child_process.h"
#include "main-relay/http_get.h"
#include "main-relay/udp_peer.h"

namespace velto::relay {
namespace {

using testing::ChildProcess;
using testing::HTTPGet;
using testing::RelayBinary;
using testing::UDPPeer;

// The control connection is pointed at a closed loopback port, so the relay
// never looks beyond this machine and its connection attempts fail at once.
constexpr const char* kLocalWSHost = "ws://127.0.0.1:1/relay";

// The pattern matches the time= field of a log line: the date, the time to milliseconds, then Z or
// a numeric UTC offset.
constexpr const char* kTimeRe = R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))";

// A socket bound to port 0 of the wildcard address; the port it got is free
// for a moment after Close.
class HeldSocket {
 public:
  // type SOCK_DGRAM or SOCK_STREAM; dualStack binds [::], otherwise
  // 0.0.0.0 (or 127.0.0.1 for a TCP listener, which listen() is called on).
  HeldSocket(int type, bool dualStack, uint16_t port = 0) {
    // Failures here are EXPECTs rather than ASSERTs, because a constructor cannot return early
    // through ASSERT.
    fd_ = ::socket(dualStack ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (dualStack) {
      // Turning IPV6_V6ONLY off makes the [::] socket take IPv4 as well, so the port is known to
      // be free for both families.
      int zero = 0;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      a->sin6_port = htons(port);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(type == SOCK_STREAM ? INADDR_LOOPBACK : INADDR_ANY);
      a->sin_port = htons(port);
      len = sizeof *a;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0) << strerror(errno);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
    // len is reset to the full storage size before getsockname, which reads back the port that the
    // kernel chose when port was 0.
    len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(dualStack ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  // The destructor closes the socket. In FreeUDPPort and FreeTCPPort, the temporary closes at the
  // end of the return statement, which releases the port.
  ~HeldSocket() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The port is only free for a moment: something else may take it before the relay binds it.
uint16_t FreeUDPPort() { return HeldSocket(SOCK_DGRAM, true).Port(); }
uint16_t FreeTCPPort() { return HeldSocket(SOCK_STREAM, false).Port(); }

// Sends "probe" from a loopback peer to the relay port every 50 ms (the relay
// may still be starting) until "probak" comes back; false after 5 s.
bool Probe(uint16_t port, bool v6) {
  UDPPeer peer(v6);
  Endpoint to =
      v6 ? *Endpoint::Parse("[::1]:" + std::to_string(port)) : Endpoint::V4(127, 0, 0, 1, port);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Each pass sends one probe, then polls up to 10 times with 5 ms sleeps, so a probe goes out
  // about every 50 ms until the 5 s deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    peer.SendTo({'p', 'r', 'o', 'b', 'e'}, to);
    for (int i = 0; i < 10; i++) {
      if (auto reply = peer.RecvNow()) {
        // The first datagram that arrives decides the result. Any other content gives false
        // without a retry.
        return std::string(reply->bytes.begin(), reply->bytes.end()) == "probak";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return false;
}

std::string FileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The file is read in binary mode so that the NUL separators in /proc cmdline files are kept.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every test is skipped when no relay binary is configured, and fails if the path is not
// executable.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = RelayBinary();
    if (bin_.empty()) GTEST_SKIP() << "VELTO_BINARY_DIR is not set";
    ASSERT_EQ(::access(bin_.c_str(), X_OK), 0) << bin_;
  }

  // Starts the relay with args followed by -ws-host=kLocalWSHost.
  std::unique_ptr<ChildProcess> Spawn(std::vector<std::string> args) {
    // -ws-host is appended last, so it follows every test argument. The cmdline check in
    // KeyStaysOutOfSight expects it at the end.
    args.push_back(std::string("-ws-host=") + kLocalWSHost);
    // The binary path becomes argv[0], which the usage text and the cmdline page show.
    args.insert(args.begin(), bin_);
    auto child = std::make_unique<ChildProcess>(args, ChildProcess::kCaptureStderr);
    EXPECT_TRUE(child->Started());
    return child;
  }

  // Spawn, then wait for "relay starting".
  std::unique_ptr<ChildProcess> StartRelay(std::vector<std::string> args) {
    auto child = Spawn(std::move(args));
    // Waits for the start-up line. Stdout is printed if it never appears.
    EXPECT_TRUE(child->WaitForMatch(std::regex("msg=\"relay starting\""))) << child->Stdout();
    return child;
  }

  std::string bin_;
};

TEST_F(ProcessTest, StartupOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string stdoutRe;  // searched for: anchored with ^ and $ where the whole output counts
    std::string stderrRe;  // the whole output
  };
  // Unlike kTimeRe, this line has a slash-separated date and no milliseconds, and it goes to
  // stderr.
  const std::string kKeyRequired = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR --key is required\n)";
  const std::string kUsage = R"(Usage of \S*velto-relay:\n  -key string\n[\s\S]*)";
  auto resolveFailed = [](const char* port) {
    return std::string("(^|\\n)") + kTimeRe +
           R"( level=ERROR msg="failed to resolve UDP address" error="address )" + port +
           R"(: invalid port"\n$)";
  };
  // A stray non-flag word ends flag parsing, so -key=k after it is never read and the key is
  // reported missing. 0x1_0000 parses as the integer 65536 but is rejected as a port. -version
  // exits 0 before any other check.
  const Case kCases[] = {
      {"version", {"-version"}, 0, R"(^v0\.1\.6\n$)", ""},
      {"version wins over everything",
       {"-version", "-key=", "-udp-port=70000", "-pprof=nonsense"},
       0,
       R"(^v0\.1\.6\n$)",
       ""},
      {"-h", {"-h"}, 0, "^$", kUsage},
      {"--help after a flag", {"-key=k", "--help"}, 0, "^$", kUsage},
      {"undefined flag", {"-key=k", "-x"}, 2, "^$", "flag provided but not defined: -x\n" + kUsage},
      {"bad integer",
       {"-udp-port=abc", "-key=k"},
       2,
       "^$",
       R"(invalid value "abc" for flag -udp-port: parse error\n)" + kUsage},
      {"no key", {}, 1, "^$", kKeyRequired},
      {"empty key", {"-key="}, 1, "^$", kKeyRequired},
      {"stray word hides the flags", {"relay", "-key=k"}, 1, "^$", kKeyRequired},
      {"port 70000", {"-key=k", "-udp-port=70000"}, 1, resolveFailed("70000"), ""},
      {"port -1", {"-key=k", "-udp-port", "-1"}, 1, resolveFailed("-1"), ""},
      {"port 0x1_0000", {"-key=k", "-udp-port=0x1_0000"}, 1, resolveFailed("65536"), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto child = Spawn(c.args);
    // Wait gives no value while the child still runs. That is a failure here, because every case
    // must exit on its own.
    std::optional<int> status = child->Wait();
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, c.status) << child->Stdout() << child->Stderr();
    // Stdout is searched, so only patterns anchored with ^ and $ cover all of it. Stderr must
    // match in full.
    EXPECT_TRUE(std::regex_search(child->Stdout(), std::regex(c.stdoutRe))) << child->Stdout();
    EXPECT_TRUE(std::regex_match(child->Stderr(), std::regex(c.stderrRe))) << child->Stderr();
  }
}

TEST_F(ProcessTest, LogLinesAndShutdownBySignal) {
  // Each signal gets a fresh relay on a fresh port.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const uint16_t port = FreeUDPPort();
    auto relay = StartRelay({"-key=k", "-udp-port", std::to_string(port)});
    const std::string p = std::to_string(port);
    // Everything up to "relay starting", in order, in the line format.
    const std::regex head(std::string("^") + kTimeRe +
                          " level=(INFO|WARN) msg=\"UDP socket buffers[^\"]*\" read=\\d+ write=\\d+"
                          "( requested=8388608)?\\n" +
                          kTimeRe +
                          " level=INFO msg=\"relay starting\" version=v0.1.6"
                          " ws_host=" +
                          kLocalWSHost + " udp_port=" + p + "\\n");
    // match_continuous makes the pattern start at the first byte, so nothing may come before the
    // buffer line and the start line.
    EXPECT_TRUE(std::regex_search(relay->Stdout(), head, std::regex_constants::match_continuous))
        << relay->Stdout();
    // The relay answers both IPv4 and IPv6 probes on one port.
    EXPECT_TRUE(Probe(port, false));
    EXPECT_TRUE(Probe(port, true));

    const auto before = std::chrono::steady_clock::now();
    relay->Signal(sig);
    std::optional<int> status = relay->Wait(std::chrono::seconds(2));
    ASSERT_TRUE(status.has_value()) << "no exit within 2 s";
    // The exit must take under 2 s from the signal, not merely finish within the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_EQ(*status, 0);
    // The last line of stdout must be the shutdown line.
    EXPECT_TRUE(std::regex_search(
        relay->Stdout(),
        std::regex(std::string("\\n") + kTimeRe + " level=INFO msg=\"shutting down\"\\n$")))
        << relay->Stdout();
    EXPECT_EQ(relay->Stderr(), "");
  }
}

// A second relay, or a bare IPv4 socket on the wildcard address, holds the port. The new relay
// must exit with status 1 and a message naming the port.
TEST_F(ProcessTest, RelayPortTaken) {
  struct Case {
    const char* name;
    bool secondRelay;  // otherwise an IPv4 socket holds the port
  };
  constexpr Case kCases[] = {{"second relay", true}, {"IPv4 socket", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<HeldSocket> holder;
    std::unique_ptr<ChildProcess> first;
    uint16_t port;
    if (c.secondRelay) {
      port = FreeUDPPort();
      first = StartRelay({"-key=k", "-udp-port=" + std::to_string(port)});
    } else {
      holder = std::make_unique<HeldSocket>(SOCK_DGRAM, false);
      port = holder->Port();
    }
    auto second = Spawn({"-key=k", "-udp-port=" + std::to_string(port)});
    std::optional<int> status = second->Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    const std::string p = std::to_string(port);
    // The message contains an em dash. The error text may begin with either case of "address".
    const std::string want =
        " level=ERROR msg=\"failed to listen on UDP: port already in use \u2014 another "
        "velto-relay process may already be running. Check with `systemctl status velto-relay` "
        "or `ss -lun sport = :" +
        p + "`\" error=\"[^\"]*[Aa]ddress already in use\" port=" + p + "\\n$";
    EXPECT_TRUE(
        std::regex_search(second->Stdout(), std::regex(std::string("\\n?") + kTimeRe + want)))
        << second->Stdout();
    // In the second-relay case, the first relay must keep serving after the new one has failed.
    if (first) {
      EXPECT_TRUE(Probe(port, false)) << "the first relay still serves";
      first->Signal(SIGTERM);
      EXPECT_EQ(first->Wait(), 0);
    }
  }
}

// Levels take names in any case and +N offsets: DEBUG+4 acts as info. Unparsable values, including
// the empty one, fall back to info. error+1 leaves stdout empty.
TEST_F(ProcessTest, LogLevelFlag) {
  struct Case {
    const char* level;
    bool info;
    bool debug;
  };
  constexpr Case kCases[] = {
      {"debug", true, true},     {"DEBUG+4", true, false}, {"warn", false, false},
      {"error+1", false, false}, {"bogus", true, false},   {"info+x", true, false},
      {"", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.level);
    const uint16_t port = FreeUDPPort();
    auto relay = Spawn(
        {"-key=k", "-udp-port=" + std::to_string(port), std::string("-log-level=") + c.level});
    // The probe both waits for the relay to be up and triggers the debug "probe received" line.
    ASSERT_TRUE(Probe(port, false));
    relay->Signal(SIGTERM);
    ASSERT_EQ(relay->Wait(), 0);
    const std::string& out = relay->Stdout();
    EXPECT_EQ(out.find("msg=\"relay starting\"") != std::string::npos, c.info) << out;
    EXPECT_EQ(out.find("level=DEBUG msg=\"probe received\" from=127.0.0.1:") != std::string::npos,
              c.debug)
        << out;
    // At warn and above, no INFO line is written at all.
    EXPECT_EQ(out.find("level=INFO") != std::string::npos, c.info) << out;
    if (std::string_view(c.level) == "error+1") {
      EXPECT_EQ(out, "");
    }
  }
}

// Polls the profiling server until it answers (it logs before it listens).
std::optional<testing::HTTPResponse> GetWhenUp(int port, const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // Any response counts, whatever its status. Only a failed connection or exchange is retried,
    // every 10 ms until 5 s have passed.
    if (auto res = HTTPGet(port, path)) return res;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The key must not appear in /proc/<pid>/cmdline, on the profiling cmdline page, or in the logs.
// The other arguments must stay visible.
TEST_F(ProcessTest, KeyStaysOutOfSight) {
  const std::string kKey = "vrk_SECRET_0123456789";
  struct Case {
    const char* name;
    std::vector<std::string> keyArgs;
    std::vector<std::string> masked;  // how /debug/pprof/cmdline shows them
  };
  // The key is given three ways. When it is given twice, each value is masked in place.
  const Case kCases[] = {
      {"-key=", {"-key=" + kKey}, {"-key=********"}},
      {"-key blank", {"-key", kKey}, {"-key", "********"}},
      {"--key blank, given twice",
       {"--key", "old", "--key=" + kKey},
       {"--key", "********", "--key=********"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = FreeUDPPort();
    const uint16_t httpPort = FreeTCPPort();
    std::vector<std::string> args = c.keyArgs;
    std::vector<std::string> tail = {"-udp-port=" + std::to_string(port), "-pprof",
                                     "127.0.0.1:" + std::to_string(httpPort)};
    args.insert(args.end(), tail.begin(), tail.end());
    auto relay = StartRelay(args);

    // /proc/<pid>/cmdline shows argv as the process holds it now, so the key must be absent while
    // -udp-port is still there.
    const std::string cmdline = FileContents("/proc/" + std::to_string(relay->Pid()) + "/cmdline");
    EXPECT_EQ(cmdline.find(kKey), std::string::npos) << cmdline;
    EXPECT_NE(cmdline.find("-udp-port=" + std::to_string(port)), std::string::npos) << cmdline;

    auto page = GetWhenUp(httpPort, "/debug/pprof/cmdline");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 200);
    // Expected page: the binary path, then the masked key arguments, the tail and -ws-host, each
    // preceded by a NUL, with no trailing NUL.
    std::string want = bin_;
    for (const std::string& a : c.masked) want += std::string(1, '\0') + a;
    for (const std::string& a : tail) want += std::string(1, '\0') + a;
    want += std::string(1, '\0') + "-ws-host=" + kLocalWSHost;
    EXPECT_EQ(page->body, want);

    relay->Signal(SIGTERM);
    EXPECT_EQ(relay->Wait(), 0);
    EXPECT_EQ(relay->Stdout().find(kKey), std::string::npos) << relay->Stdout();
    EXPECT_NE(relay->Stdout().find("msg=\"pprof listening\" addr=127.0.0.1:"), std::string::npos);
  }
}

TEST_F(ProcessTest, ProfilingAddressTaken) {
  HeldSocket taken(SOCK_STREAM, false);
  const std::string addr = "127.0.0.1:" + std::to_string(taken.Port());
  const uint16_t port = FreeUDPPort();
  auto relay = Spawn({"-key=k", "-udp-port=" + std::to_string(port), "-pprof", addr});
  // The listening line comes before the bind attempt, so it appears even though the port is held.
  ASSERT_TRUE(
      relay->WaitForMatch(std::regex("level=INFO msg=\"pprof listening\" addr=" + addr + "$")))
      << relay->Stdout();
  // The relay logs the server's exit as an error and keeps running, as the probe below checks.
  auto exited = relay->WaitForMatch(std::regex("level=ERROR msg=\"pprof server exited\" error="));
  ASSERT_TRUE(exited) << relay->Stdout();
  EXPECT_NE(exited->find("listen tcp " + addr + ": bind: Address already in use"),
            std::string::npos)
      << *exited;
  EXPECT_TRUE(Probe(port, false)) << "the relay goes on without the profiling server";
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Wait(), 0);
}

}  // namespace
}  // namespace velto::relay
