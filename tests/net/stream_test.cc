// Streams over real sockets: the socket pair and loopback TCP (IPv4, IPv6)
// share one suite of round-trip, deadline and close behaviour; dialling has
// its own tests.

#include "net/stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/dial.h"
#include "net/test_util.h"
#include "sync/context.h"

namespace velto::net {
namespace {

using std::chrono::steady_clock;
using testing::Listener;
using testing::ThreadId;
using testing::WaitBlockedInPoll;

MonoTime Now() { return steady_clock::now(); }

enum class Kind { kPair, kTcp4, kTcp6 };

struct Conn {
  std::unique_ptr<Stream> a;  // the side under test
  std::unique_ptr<Stream> b;  // its peer
};

class StreamTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    switch (GetParam()) {
      case Kind::kPair: {
        auto [a, b] = StreamPair();
        c_.a = std::move(a);
        c_.b = std::move(b);
        return;
      }
      case Kind::kTcp4:
      case Kind::kTcp6: {
        const char* addr = GetParam() == Kind::kTcp4 ? "127.0.0.1" : "::1";
        Listener l(addr);
        if (!l.ok() && GetParam() == Kind::kTcp6) GTEST_SKIP() << "no IPv6 loopback";
        ASSERT_TRUE(l.ok());
        auto dialed = DialTCP(*sync::Context::Background(), addr, l.port());
        ASSERT_TRUE(dialed.ok()) << dialed.error().Message();
        c_.a = std::move(*dialed);
        c_.b = l.Accept();
        ASSERT_NE(c_.b, nullptr);
        return;
      }
    }
  }

  // Reads exactly n bytes from s.
  static Result<std::string> ReadN(Stream& s, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      auto r = s.Read(out.data() + got, n - got);
      if (!r.ok()) return r.error();
      got += *r;
    }
    return out;
  }

  // Starts a Read on c_.a in a thread and returns once it is blocked in poll.
  std::thread BlockedRead(Result<size_t>* result, MonoTime* returned) {
    std::atomic<pid_t> tid{0};
    std::thread t([&tid, this, result, returned] {
      tid = ThreadId();
      char buf[16];
      *result = c_.a->Read(buf, sizeof buf);
      *returned = Now();
    });
    while (tid == 0) std::this_thread::yield();
    EXPECT_TRUE(WaitBlockedInPoll(tid));
    return t;
  }

  // Writes 64 KiB chunks to s until a write fails (the peer never reads, so
  // the socket buffers fill and Write has to wait), and returns that error.
  static Error WriteUntilError(Stream& s) {
    std::string chunk(64 << 10, 'w');
    for (int i = 0; i < 16384; i++) {
      if (Error err = s.Write(chunk.data(), chunk.size())) return err;
    }
    return Error::New("never blocked");
  }

  Conn c_;
};

TEST_P(StreamTest, RoundTripBothWaysAndEndOfStream) {
  ASSERT_FALSE(c_.a->Write("hello", 5));
  auto got = ReadN(*c_.b, 5);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "hello");

  // More than any socket buffer holds, so Write has to wait for the reader.
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 251);
  Error writeErr;
  std::thread writer([&] { writeErr = c_.b->Write(big.data(), big.size()); });
  auto echoed = ReadN(*c_.a, big.size());
  writer.join();
  EXPECT_FALSE(writeErr) << writeErr.Message();
  ASSERT_TRUE(echoed.ok()) << echoed.error().Message();
  EXPECT_TRUE(*echoed == big);

  char buf[4];
  EXPECT_EQ(c_.a->Read(buf, 0).value(), 0u);
  ASSERT_FALSE(c_.b->Close());
  auto r = c_.a->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kEOF);
}

TEST_P(StreamTest, ReadDeadlinePassedThenCleared) {
  ASSERT_FALSE(c_.b->Write("x", 1));
  char buf[8];

  // A passed deadline fails at once, even with data waiting.
  c_.a->SetReadDeadline(Now() - std::chrono::seconds(1));
  auto r = c_.a->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kTimeout);

  c_.a->SetReadDeadline(std::nullopt);
  r = c_.a->Read(buf, sizeof buf);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, 1u);

  // A near deadline with nothing to read fails once it has passed, not before.
  MonoTime start = Now();
  c_.a->SetReadDeadline(start + std::chrono::milliseconds(30));
  r = c_.a->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kTimeout);
  EXPECT_GE(Now() - start, std::chrono::milliseconds(30));

  // Moving it into the future makes the stream usable again.
  c_.a->SetReadDeadline(Now() + std::chrono::seconds(30));
  ASSERT_FALSE(c_.b->Write("yz", 2));
  auto got = ReadN(*c_.a, 2);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "yz");
}

TEST_P(StreamTest, WriteDeadlineWhenPeerDoesNotRead) {
  c_.a->SetWriteDeadline(Now() + std::chrono::milliseconds(50));
  Error err = WriteUntilError(*c_.a);
  EXPECT_EQ(err, kTimeout) << err.Message();
}

TEST_P(StreamTest, SetReadDeadlineFromAnotherThreadWakesRead) {
  Result<size_t> result = size_t{0};
  MonoTime returned;
  std::thread t = BlockedRead(&result, &returned);
  MonoTime set = Now();
  c_.a->SetReadDeadline(set);
  t.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kTimeout);
  EXPECT_LT(returned - set, std::chrono::milliseconds(500));
}

TEST_P(StreamTest, CloseFromAnotherThreadWakesReadAndWrite) {
  Result<size_t> result = size_t{0};
  MonoTime returned;
  std::thread reader = BlockedRead(&result, &returned);

  std::atomic<pid_t> writerTid{0};
  Error writeErr;
  std::thread writer([&] {
    writerTid = ThreadId();
    writeErr = WriteUntilError(*c_.a);
  });
  while (writerTid == 0) std::this_thread::yield();
  EXPECT_TRUE(WaitBlockedInPoll(writerTid));

  MonoTime closed = Now();
  ASSERT_FALSE(c_.a->Close());
  reader.join();
  writer.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kClosed);
  EXPECT_LT(returned - closed, std::chrono::milliseconds(500));
  EXPECT_EQ(writeErr, kClosed) << writeErr.Message();

  // Everything after Close fails the same way; Close stays harmless.
  char buf[4];
  EXPECT_EQ(c_.a->Read(buf, sizeof buf).error(), kClosed);
  EXPECT_EQ(c_.a->Write("x", 1), kClosed);
  EXPECT_FALSE(c_.a->Close());
}

TEST_P(StreamTest, WriteToVanishedPeerFailsWithoutSigpipe) {
  c_.b.reset();
  // The first write may still be accepted by the kernel; a reset follows.
  Error err;
  for (int i = 0; i < 100 && !err; i++) {
    err = c_.a->Write("data", 4);
    if (!err) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Errno() == EPIPE || err.Errno() == ECONNRESET) << err.Message();
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamTest,
                         ::testing::Values(Kind::kPair, Kind::kTcp4, Kind::kTcp6),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           switch (info.param) {
                             case Kind::kPair:
                               return "Pair";
                             case Kind::kTcp4:
                               return "Tcp4";
                             case Kind::kTcp6:
                               return "Tcp6";
                           }
                           return "Unknown";
                         });

TEST(DialTCPTest, ClosedPortIsRefused) {
  uint16_t port;
  {
    Listener l("127.0.0.1");
    ASSERT_TRUE(l.ok());
    port = l.port();
  }  // closed again: nothing listens on port now
  auto r = DialTCP(*sync::Context::Background(), "127.0.0.1", port);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Errno(), ECONNREFUSED);
  EXPECT_EQ(r.error().Message().rfind("dial tcp 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << r.error().Message();
}

TEST(DialTCPTest, HostNameTriesEachAddress) {
  // "localhost" goes through the resolver (no DNS: it is in /etc/hosts).
  Listener l("127.0.0.1");
  ASSERT_TRUE(l.ok());
  auto r = DialTCP(*sync::Context::Background(), "localhost", l.port());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto peer = l.Accept();
  ASSERT_NE(peer, nullptr);
  ASSERT_FALSE((*r)->Write("ok", 2));
  char buf[2];
  EXPECT_EQ(peer->Read(buf, 2).value(), 2u);
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// connect to it hangs until the dialler gives up.
class FullListener {
 public:
  FullListener() : l_("127.0.0.1", 0) {
    for (int i = 0; i < 8; i++) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(l_.port());
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
      fillers_.push_back(fd);
    }
  }
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
  }
  uint16_t port() const { return l_.port(); }

 private:
  Listener l_;
  std::vector<int> fillers_;
};

TEST(DialTCPTest, CancelledContextStopsDial) {
  FullListener full;
  auto ctx = sync::Context::WithCancel(nullptr);
  std::atomic<pid_t> tid{0};
  Result<std::unique_ptr<Stream>> r = Error::New("not run");
  MonoTime returned;
  std::thread t([&] {
    tid = ThreadId();
    r = DialTCP(*ctx, "127.0.0.1", full.port());
    returned = Now();
  });
  while (tid == 0) std::this_thread::yield();
  bool blocked = WaitBlockedInPoll(tid);
  MonoTime cancelled = Now();
  ctx->Cancel();
  t.join();
  if (!blocked && r.ok()) GTEST_SKIP() << "this kernel accepts past a full backlog";
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(sync::kCanceled)) << r.error().Message();
  EXPECT_EQ(r.error().Message(),
            "dial tcp 127.0.0.1:" + std::to_string(full.port()) + ": context canceled");
  EXPECT_LT(returned - cancelled, std::chrono::milliseconds(500));
}

TEST(DialTCPTest, ContextDeadlineStopsDial) {
  FullListener full;
  auto ctx = sync::Context::WithTimeout(nullptr, std::chrono::milliseconds(100));
  auto r = DialTCP(*ctx, "127.0.0.1", full.port());
  if (r.ok()) GTEST_SKIP() << "this kernel accepts past a full backlog";
  EXPECT_TRUE(r.error().Is(sync::kDeadlineExceeded)) << r.error().Message();
}

TEST(DialTCPTest, AlreadyCancelledContextFailsAtOnce) {
  Listener l("127.0.0.1");
  ASSERT_TRUE(l.ok());
  auto ctx = sync::Context::WithCancel(nullptr);
  ctx->Cancel();
  auto r = DialTCP(*ctx, "127.0.0.1", l.port());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(sync::kCanceled)) << r.error().Message();
}

}  // namespace
}  // namespace velto::net
