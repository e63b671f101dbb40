// The profiling server in-process on loopback: address forms and their
// errors, and each page.
#include "main-relay/pprof.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "main-relay/http_get.h"
#include "sync/signal.h"

namespace velto::relay {
namespace {

using testing::HTTPGet;
using testing::HTTPRequest;

// Every form must give a listening descriptor: IPv4 and bracketed IPv6 loopback, an empty host, a
// host name that needs a lookup, and an empty port after the colon. Each is closed before the next
// form is tried.
TEST(ListenTCPTest, AddressForms) {
  for (const char* addr : {"127.0.0.1:0", "[::1]:0", ":0", "localhost:0", "127.0.0.1:"}) {
    SCOPED_TRACE(addr);
    // Port 0, or no port at all, lets the kernel pick a free port, so no form collides with
    // another listener.
    Result<int> fd = ListenTCP(addr);
    ASSERT_TRUE(fd.ok()) << fd.error().Message();
    ::close(*fd);
  }
}

// Messages are compared whole. Parse errors name the address as given, but ":70000" is reported as
// "address 70000: invalid port", naming only the port part. ":-1" goes through the service lookup
// instead and is reported as "tcp/-1: unknown port".
TEST(ListenTCPTest, Errors) {
  struct Case {
    const char* addr;
    const char* err;
  };
  constexpr Case kCases[] = {
      {"6060", "listen tcp: address 6060: missing port in address"},
      {"", "listen tcp: address : missing port in address"},
      {"::1:6060", "listen tcp: address ::1:6060: too many colons in address"},
      {"[::1]6060", "listen tcp: address [::1]6060: missing port in address"},
      {"[::1", "listen tcp: address [::1: missing ']' in address"},
      {"[::1]:60:60", "listen tcp: address [::1]:60:60: too many colons in address"},
      {"a]:1", "listen tcp: address a]:1: unexpected ']' in address"},
      {":70000", "listen tcp: address 70000: invalid port"},
      {":-1", "listen tcp: lookup tcp/-1: unknown port"},
      {":nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: Cannot assign requested address"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.addr);
    // Each case must fail. A change in the wording or in the order of the checks shows up here,
    // e.g. "::1:6060" being reported as a bad port instead of too many colons.
    Result<int> fd = ListenTCP(c.addr);
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().Message(), c.err);
  }
}

// The system errno must travel in the error as a value, not only in its text, so that callers can
// test for EADDRINUSE.
TEST(ListenTCPTest, AddressInUseKeepsErrno) {
  // The first listener gets a kernel-chosen port, which getsockname reads back so that the second
  // call asks for exactly that port.
  Result<int> first = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(*first, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  Result<int> second = ListenTCP(addr);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Errno(), EADDRINUSE);
  // A bind failure is worded as "listen tcp <addr>: bind: <system message>".
  EXPECT_EQ(second.error().Message(), "listen tcp " + addr + ": bind: Address already in use");
  // The wildcard form conflicts with it too.
  EXPECT_FALSE(ListenTCP(":" + std::to_string(ntohs(sa.sin_port))).ok());
  ::close(*first);
}

// Each test gets one server, bound to a kernel-chosen loopback port in SetUp. Serve runs on its
// own thread until TearDown calls Stop.
class PprofServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Listen's result converts to false on success. Port is read only after that success.
    ASSERT_FALSE(server_.Listen("127.0.0.1:0"));
    port_ = server_.Port();
    ASSERT_GT(port_, 0);
    // std::launch::async forces a new thread. The future holds Serve's result until TearDown reads
    // it.
    serving_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  void TearDown() override {
    // Serve is running once a request has been answered; every test makes one.
    server_.Stop();
    // The 5 s bound stops a Serve that does not return from hanging the run. A clean stop yields a
    // result that converts to false.
    ASSERT_EQ(serving_.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(serving_.get());
  }

  // The cmdline page returns these arguments joined by NUL bytes, as the first case in Pages
  // checks.
  PprofServer server_{{"/usr/bin/velto-relay", "-key=********", "-udp-port=0"}};
  int port_ = 0;
  std::future<Error> serving_;
};

TEST_F(PprofServerTest, Pages) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;  // the whole body when exact, otherwise a part of it
    bool exact;
  };
  // The length 46 must be given because a bare char pointer would stop at the first NUL: 20 + 1 +
  // 13 + 1 + 11 bytes, with no trailing NUL.
  const Case kCases[] = {
      {"GET", "/debug/pprof/cmdline", 200,
       std::string("/usr/bin/velto-relay\0-key=********\0-udp-port=0", 46), true},
      {"GET", "/debug/pprof/symbol", 200, "num_symbols: 1\n", true},
      {"GET", "/debug/pprof/", 200, "<a href=\"profile\">profile</a>", false},
      {"GET", "/debug/pprof/", 200, "<a href=\"threads\">threads</a>", false},
      {"GET", "/debug/pprof/trace", 501, "not recorded", false},
      {"GET", "/debug/pprof/profile?seconds=3601", 400, "profile duration exceeds 3600 seconds\n",
       true},
      {"GET", "/debug/pprof/heap", 404, "Unknown profile\n", true},
      {"GET", "/", 404, "404 page not found\n", true},
      {"GET", "/debug/pprofx", 404, "404 page not found\n", true},
      {"GET", "/debug/pprof", 301, "", true},
      {"POST", "/debug/pprof/cmdline", 404, "404 page not found\n", true},
      {"DELETE", "/debug/pprof/", 404, "404 page not found\n", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Each request is on a new connection. A failed exchange aborts the test, because the checks
    // below read the response.
    auto res = HTTPRequest(port_, c.method, c.path);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, c.status) << res->head;
    if (c.exact) {
      EXPECT_EQ(res->body, c.body);
    } else {
      EXPECT_NE(res->body.find(c.body), std::string::npos) << res->body;
    }
  }
  // The 301 case checks only the status and an empty body. Its target is checked here in the head,
  // which HTTPResponse keeps apart from the body.
  auto redirect = HTTPGet(port_, "/debug/pprof");
  ASSERT_TRUE(redirect.has_value());
  EXPECT_NE(redirect->head.find("Location: /debug/pprof/"), std::string::npos) << redirect->head;
}

// The query joins getpid's address with 0, a non-numeric word and 0x1 by '+'. The reply must still
// count one symbol and list a line for the getpid address only.
TEST_F(PprofServerTest, SymbolLooksUpProgramCounters) {
  char query[64];
  std::snprintf(query, sizeof query, "?%p+0+junk+0x1", reinterpret_cast<void*>(&::getpid));
  auto res = HTTPGet(port_, std::string("/debug/pprof/symbol") + query);
  ASSERT_TRUE(res.has_value());
  // Whichever of its aliases the dynamic linker names first.
  Dl_info info{};
  // dladdr resolves the same address in this process, so the expected name matches whatever name
  // the server picks for it.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &info), 0);
  ASSERT_NE(info.dli_sname, nullptr);
  char want[128];
  std::snprintf(want, sizeof want, "num_symbols: 1\n%p %s\n", reinterpret_cast<void*>(&::getpid),
                info.dli_sname);
  EXPECT_EQ(res->body, want);
  // Whichever alias is chosen, its name must end in getpid.
  EXPECT_NE(res->body.find("getpid\n"), std::string::npos);
}

TEST_F(PprofServerTest, ThreadsPageNamesEveryThread) {
  sync::Signal done;
  // The helper thread stays blocked on done while the page is fetched, so it is listed as
  // sleeping.
  std::thread named([&] {
    pthread_setname_np(pthread_self(), "page-test");
    done.Wait();
  });
  // The name is set by the thread itself; wait until it shows.
  std::string body;
  // The page is fetched up to 500 times, stopping as soon as the named line appears, because the
  // name may not show in the first fetch.
  for (int i = 0; i < 500 && body.find(" S page-test\n") == std::string::npos; i++) {
    auto res = HTTPGet(port_, "/debug/pprof/threads");
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 200);
    body = res->body;
  }
  done.Raise();
  named.join();
  EXPECT_NE(body.find(" S page-test\n"), std::string::npos) << body;
  // Each line ends with a state letter and the thread's name. The thread serving this request is
  // running, so it is listed as R.
  EXPECT_NE(body.find(" R pprof-http\n"), std::string::npos) << body;  // the one answering
  // rfind from position 0 checks only that the body begins with "threads: ".
  EXPECT_EQ(body.rfind("threads: ", 0), 0u) << body;
}

TEST_F(PprofServerTest, CPUProfileOneAtATime) {
  // Two profiles asked for at once: one runs for its second, the other is
  // refused at once.
  auto ask = [this] { return HTTPGet(port_, "/debug/pprof/profile?seconds=1"); };
  // Both requests start on their own threads so that they overlap. Which one wins is not fixed, so
  // the responses are sorted by status below.
  auto a = std::async(std::launch::async, ask);
  auto b = std::async(std::launch::async, ask);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.has_value());
  ASSERT_TRUE(rb.has_value());
  const testing::HTTPResponse& ok = ra->status == 200 ? *ra : *rb;
  const testing::HTTPResponse& refused = ra->status == 200 ? *rb : *ra;
  EXPECT_EQ(ok.status, 200);
  // The refused request fails at once with 500 rather than waiting for the other to end.
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "Could not enable CPU profiling: cpu profiling already in use\n");

  EXPECT_NE(ok.head.find("Content-Type: application/octet-stream"), std::string::npos);
  // The profile's header: header count 0, 3 header words, version 0, the
  // sampling period in microseconds, padding 0.
  ASSERT_GE(ok.body.size(), 5 * sizeof(uintptr_t));
  // The header is read as machine words, so the size check above must come first. The padding word
  // is not checked.
  uintptr_t words[5];
  std::memcpy(words, ok.body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);

  // Once it has ended, the next one may run.
  auto again = HTTPGet(port_, "/debug/pprof/profile?seconds=1");
  // After the first profile has ended, a new one may start.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
}

}  // namespace
}  // namespace velto::relay
