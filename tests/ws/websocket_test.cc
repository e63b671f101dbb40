// The control connection against independent servers on 127.0.0.1: the
// Python `websockets` package (plain and TLS) and a hand-written raw server,
// both from peers/control_peer.py, with shortened intervals.
#include "ws/websocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "support/child_process.h"
#include "sync/timer.h"

namespace velto::ws {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using velto::testing::ChildProcess;

// The value of key in a key=value log line ("" when absent); a quoted value
// is returned with its quotes.
std::string field(std::string_view line, std::string_view key) {
  std::string pat = " " + std::string(key) + "=";
  size_t at = line.find(pat);
  if (at == std::string_view::npos) return "";
  std::string_view rest = line.substr(at + pat.size());
  size_t end = 0;
  if (!rest.empty() && rest[0] == '"') {
    for (end = 1; end < rest.size() && rest[end] != '"'; ++end) {
      if (rest[end] == '\\') ++end;
    }
    ++end;
  } else {
    end = rest.find(' ');
  }
  return std::string(rest.substr(0, end));
}

// Reads the log's duration form: "1.5s", "25.6ms", "100µs", "1m2s".
Duration parseDuration(std::string_view s) {
  double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    double v = std::stod(std::string(s.substr(0, i)));
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    double ns = unit == "h"                    ? 3.6e12
                : unit == "m"                  ? 6e10
                : unit == "s"                  ? 1e9
                : unit == "ms"                 ? 1e6
                : unit == "µs" || unit == "us" ? 1e3
                                               : 1;
    total += v * ns;
  }
  return Duration(static_cast<int64_t>(total + 0.5));
}

// A port on 127.0.0.1 where nothing listens: connecting is refused.
int unusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A peer line's monotonic time stamp (nanoseconds) as a MonoTime.
MonoTime peerTime(int64_t ns) { return MonoTime(Duration(ns)); }

// Quick redials for tests. Pings keep the relay's interval: the tests about
// pings set their own, so that a slow moment of a busy machine cannot end a
// connection that another test needs.
constexpr Config kQuick{.pingInterval = 10s, .backoffInterval = 10ms, .stableAfter = 10s};

class ControlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* src = std::getenv("VELTO_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "VELTO_SOURCE_DIR is not set";
    char tmpl[] = "/tmp/control-peer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tlsDir_ = new std::string(tmpl);
    peer_ =
        new ChildProcess({"/usr/bin/python3", std::string(src) + "/tests/ws/peers/control_peer.py",
                          "--tls-dir", *tlsDir_});
    ASSERT_TRUE(peer_->Started());
    std::vector<std::string> ready = peer_->WaitLines("READY ", 1, 30s);
    ASSERT_EQ(ready.size(), 1u) << "the Python peer did not start";
    ASSERT_EQ(sscanf(ready[0].c_str(), "READY ws=%d raw=%d wss=%d", &wsPort_, &rawPort_, &wssPort_),
              3);
  }

  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
    if (tlsDir_ != nullptr) fs::remove_all(*tlsDir_);
    delete tlsDir_;
    tlsDir_ = nullptr;
  }

  void SetUp() override {
    if (peer_ == nullptr || wssPort_ == 0) GTEST_SKIP() << "no peer";
    static std::atomic<int> n{0};
    token_ = std::string("KEY-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
             "-" + std::to_string(++n);
    secrets_.push_back(token_);
  }

  void TearDown() override {
    ws_.reset();  // disconnects: no task is left to log
    for (const std::string& line : capture_.Lines()) {
      for (const std::string& s : secrets_) {
        EXPECT_EQ(line.find(s), std::string::npos) << "the key reached the log: " << line;
      }
    }
  }

  static std::string url(std::string_view route, int port = wsPort_, const char* scheme = "ws",
                         const char* host = "127.0.0.1") {
    return std::string(scheme) + "://" + host + ":" + std::to_string(port) + std::string(route);
  }

  // Peer lines of this test's token: "<token> <what> ...".
  std::vector<std::string> peerLines(std::string_view what, size_t atLeast = 0,
                                     Duration wait = 5s) {
    return peer_->WaitLines(token_ + " " + std::string(what), atLeast, wait);
  }

  // The JSON of the n-th REQUEST line (from 0), waiting for it.
  nlohmann::json request(size_t n = 0, const std::string& token = "") {
    std::vector<std::string> lines =
        peer_->WaitLines((token.empty() ? token_ : token) + " REQUEST ", n + 1, 5s);
    if (lines.size() <= n) {
      ADD_FAILURE() << "no request " << n;
      return nlohmann::json::object();
    }
    return nlohmann::json::parse(lines[n].substr(lines[n].find('{')));
  }

  // The words of a peer line after "<token> <WHAT> ".
  static std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < line.size()) {
      size_t sp = line.find(' ', pos);
      if (sp == std::string::npos) sp = line.size();
      out.push_back(line.substr(pos, sp - pos));
      pos = sp + 1;
    }
    out.erase(out.begin(), out.begin() + std::min<size_t>(2, out.size()));
    return out;
  }

  // The next event, waiting up to `wait` for one.
  static std::optional<Event> waitEvent(WebSocket& ws, Duration wait = 5s) {
    const MonoTime end = RealClock().Now() + wait;
    for (;;) {
      if (std::optional<Event> e = ws.PollEvents()) return e;
      if (RealClock().Now() >= end) return std::nullopt;
      sync::Sleep(1ms);
    }
  }

  // The names of the next n events (fewer on time-out).
  static std::vector<std::string> eventNames(WebSocket& ws, size_t n, Duration wait = 5s) {
    std::vector<std::string> names;
    while (names.size() < n) {
      std::optional<Event> e = waitEvent(ws, wait);
      if (!e) break;
      names.emplace_back(EventName(*e));
    }
    return names;
  }

  // Log lines with message msg, waiting until there are at least n.
  std::vector<std::string> logLines(std::string_view msg, size_t n = 0, Duration wait = 5s) {
    const MonoTime end = RealClock().Now() + wait;
    for (;;) {
      std::vector<std::string> found = capture_.Find(msg);
      if (found.size() >= n || RealClock().Now() >= end) return found;
      sync::Sleep(1ms);
    }
  }

  static bool waitFor(const std::function<bool()>& cond, Duration wait = 5s) {
    const MonoTime end = RealClock().Now() + wait;
    while (!cond()) {
      if (RealClock().Now() >= end) return false;
      sync::Sleep(1ms);
    }
    return true;
  }

  static Message outgoing(std::string attemptID) {
    Message m;
    m.Action = "relay_stats";
    m.Timestamp = RealClock().WallNow();
    m.AttemptID = std::move(attemptID);
    m.Data = RelayStatsData{.Version = "v0.1.6"};
    return m;
  }

  static inline ChildProcess* peer_ = nullptr;
  static inline std::string* tlsDir_ = nullptr;
  static inline int wsPort_ = 0, rawPort_ = 0, wssPort_ = 0;

  log::Capture capture_{log::kDebug};
  std::vector<std::string> secrets_;  // texts no log line may hold
  std::string token_;
  std::unique_ptr<WebSocket> ws_;  // destroyed before capture_
};

TEST_F(ControlTest, NewIsDisconnectedWithTheRelaysTimings) {
  Config c;
  EXPECT_EQ(c.pingInterval, 10s);
  EXPECT_EQ(c.backoffInterval, 1s);
  EXPECT_EQ(c.stableAfter, 10s);
  ws_ = New();
  EXPECT_TRUE(ws_->IsDisconnected());
  EXPECT_EQ(ws_->Status(), "disconnected");
  EXPECT_EQ(ws_->GetHost(), "");
  EXPECT_FALSE(ws_->PollEvents().has_value());
  EXPECT_FALSE(ws_->OnConnect()->Raised());
  ws_->Disconnect(false);  // nothing to stop
  EXPECT_EQ(ErrUnauthorized.Message(), "unauthorized");
  EXPECT_EQ(ErrPongTimeout.Message(), "websocket: pong timeout");
}

// The upgrade as the server sees it: the query gets "subscriptions" and
// "token" (form-encoded, keys in order, replacing values the URL had), and
// the key goes unencoded into the Authorization header.
TEST_F(ControlTest, UpgradeRequestCarriesTokenAndBearerHeader) {
  struct Case {
    const char* name;
    const char* route;
    std::vector<std::string> subscriptions;
    std::string token;
    std::string wantPath;
  };
  const std::string special = token_ + "+/=&?";
  secrets_.push_back(token_ + "%2B%2F%3D%26%3F");
  const Case kCases[] = {
      {"the relay's form", "/hold", {}, token_, "/hold?subscriptions=&token=" + token_},
      {"own query and subscriptions",
       "/hold?z=9&token=old&a=b+c",
       {"x", "y z"},
       special,
       "/hold?a=b+c&subscriptions=x%2Cy+z&token=" + token_ + "%2B%2F%3D%26%3F&z=9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ws_ = New(kQuick);
    ASSERT_FALSE(ws_->Connect(url(c.route), c.token, c.subscriptions));
    nlohmann::json req = request(0, c.token);
    EXPECT_EQ(req["path"], c.wantPath);
    std::vector<std::string> auth;
    for (const auto& pair : req["headers"]) {
      std::string name = pair[0];
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name == "authorization") auth.push_back(pair[1]);
    }
    EXPECT_EQ(auth, std::vector<std::string>{"Bearer " + c.token});

    EXPECT_EQ(eventNames(*ws_, 1), std::vector<std::string>{"ws.ConnectEvent"});
    EXPECT_TRUE(ws_->IsConnected());
    EXPECT_TRUE(ws_->OnConnect()->Raised());
    std::string host = "127.0.0.1:" + std::to_string(wsPort_);
    EXPECT_EQ(ws_->GetHost(), host);
    std::vector<std::string> connected = capture_.Find("websocket connected");
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(field(connected[0], "level"), "INFO");
    EXPECT_EQ(field(connected[0], "host"), host);

    // Dropping a connected control connection says goodbye with 1000.
    ws_.reset();
    std::vector<std::string> closed = peer_->WaitLines(c.token + " CLOSED ", 1, 5s);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(words(closed[0]).at(1), "1000");
    capture_.Clear();
  }
}

// 403 means the key was refused: one ErrorEvent carrying ErrUnauthorized
// itself, no connection events, and no further dial until Connect.
TEST_F(ControlTest, ForbiddenStopsUntilConnect) {
  ws_ = New(kQuick);
  for (size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(ws_->Connect(url("/forbidden"), token_, {}));
    std::optional<Event> e = waitEvent(*ws_);
    ASSERT_TRUE(e.has_value());
    const auto* err = std::get_if<ErrorEvent>(&*e);
    ASSERT_NE(err, nullptr) << EventName(*e);
    EXPECT_TRUE(err->Error == ErrUnauthorized);
    EXPECT_TRUE(waitFor([&] { return ws_->IsDisconnected(); }));
    // Ten back-off bases later still nothing more.
    sync::Sleep(10 * kQuick.backoffInterval);
    EXPECT_EQ(peerLines("REQUEST ").size(), round);
    EXPECT_FALSE(ws_->PollEvents().has_value());
  }
  EXPECT_TRUE(capture_.Find("websocket connect error").empty());
  EXPECT_TRUE(capture_.Find("websocket disconnected").empty());
}

TEST_F(ControlTest, UnauthorizedIsRetriedWithBackoff) {
  ws_ = New(kQuick);
  ASSERT_FALSE(ws_->Connect(url("/unauthorized"), token_, {}));
  EXPECT_EQ(peerLines("REQUEST ", 3).size(), 3u);
  std::vector<std::string> errors = logLines("websocket connect error", 2);
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(field(errors[0], "level"), "DEBUG");
  EXPECT_EQ(field(errors[0], "err"), "\"websocket: unexpected status: 401\"");
  EXPECT_EQ(field(errors[0], "attempt"), "1");
  EXPECT_EQ(field(errors[1], "attempt"), "2");
  EXPECT_TRUE(ws_->IsConnecting());
  EXPECT_FALSE(ws_->PollEvents().has_value());
}

TEST_F(ControlTest, AnswersServerPingWithSamePayload) {
  ws_ = New(kQuick);
  ASSERT_FALSE(ws_->Connect(url("/ping"), token_, {}));
  EXPECT_EQ(peerLines("PONG_", 1).size(), 1u);
  EXPECT_EQ(peerLines("PONG_OK").size(), 1u);
}

// A close frame from the server is answered with 1000, is not a read error,
// and the connection is dialled again at once.
TEST_F(ControlTest, ServerCloseIsAnsweredAndRedialled) {
  ws_ = New(kQuick);
  ASSERT_FALSE(ws_->Connect(url("/seq/c0,h"), token_, {}));
  EXPECT_EQ(eventNames(*ws_, 3),
            (std::vector<std::string>{"ws.ConnectEvent", "ws.DisconnectEvent", "ws.ConnectEvent"}));
  std::vector<std::string> closed = peerLines("CLOSED ", 1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(words(closed[0]).at(1), "1000");
  EXPECT_EQ(peerLines("REQUEST ").size(), 2u);
  std::vector<std::string> disconnected = capture_.Find("websocket disconnected");
  ASSERT_EQ(disconnected.size(), 1u);
  EXPECT_EQ(field(disconnected[0], "level"), "INFO");
  EXPECT_TRUE(capture_.Find("websocket read error").empty());
  EXPECT_TRUE(capture_.Find("websocket connect error").empty());
}

// Text that is not a message is logged and dropped; messages are delivered
// in order, stamped with the time of receipt when they carry none, and the
// offer's password stays out of the log.
TEST_F(ControlTest, IncomingMessages) {
  ws_ = New(kQuick);
  const WallTime before = RealClock().WallNow();
  ASSERT_FALSE(ws_->Connect(url("/messages"), token_, {}));
  ASSERT_EQ(eventNames(*ws_, 1), std::vector<std::string>{"ws.ConnectEvent"});

  std::optional<Event> e = waitEvent(*ws_);
  ASSERT_TRUE(e.has_value());
  const auto* sync = std::get_if<MessageEvent>(&*e);
  ASSERT_NE(sync, nullptr) << EventName(*e);
  EXPECT_EQ(sync->Message.Action, "sync");
  EXPECT_TRUE(sync->Message.Data && std::holds_alternative<SyncData>(*sync->Message.Data));
  EXPECT_GE(sync->Message.Timestamp, before);
  EXPECT_LE(sync->Message.Timestamp, RealClock().WallNow());

  e = waitEvent(*ws_);
  ASSERT_TRUE(e.has_value());
  const auto* offer = std::get_if<MessageEvent>(&*e);
  ASSERT_NE(offer, nullptr) << EventName(*e);
  ASSERT_TRUE(offer->Message.Data && std::holds_alternative<OfferData>(*offer->Message.Data));
  EXPECT_EQ(std::get<OfferData>(*offer->Message.Data).Password, "s3cr3t-pwd");
  EXPECT_EQ(offer->Message.AttemptID, "a1");
  EXPECT_EQ(UnixSeconds(offer->Message.Timestamp), 1772366403);  // 2026-03-01T12:00:03Z, kept

  std::vector<std::string> parsing = capture_.Find("websocket json parsing error");
  ASSERT_EQ(parsing.size(), 1u);
  EXPECT_EQ(field(parsing[0], "level"), "ERROR");
  EXPECT_NE(field(parsing[0], "error"), "");
  std::vector<std::string> received = capture_.Find("websocket message received");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(field(received[1], "level"), "DEBUG");
  EXPECT_NE(received[1].find("uf-1"), std::string::npos) << received[1];
  EXPECT_EQ(received[1].find("s3cr3t-pwd"), std::string::npos) << received[1];

  // Nothing of this ends the connection.
  EXPECT_FALSE(waitEvent(*ws_, 50ms).has_value());
  EXPECT_TRUE(ws_->IsConnected());
}

// A server that never sends a pong: pings go out every interval with the
// payload "ping", and after three intervals the connection is given up.
TEST_F(ControlTest, PongTimeoutEndsConnection) {
  constexpr Duration kPing = 40ms;
  ws_ = New({.pingInterval = kPing, .backoffInterval = 10ms, .stableAfter = 10s});
  ASSERT_FALSE(ws_->Connect(url("/nopong", rawPort_), token_, {}));
  EXPECT_EQ(eventNames(*ws_, 2),
            (std::vector<std::string>{"ws.ConnectEvent", "ws.DisconnectEvent"}));
  std::vector<std::string> open = peerLines("OPEN ", 1);
  std::vector<std::string> closed = peerLines("CLOSED ", 1);
  ASSERT_FALSE(open.empty());
  ASSERT_FALSE(closed.empty());
  const MonoTime opened = peerTime(std::stoll(words(open[0]).at(0)));
  const MonoTime ended = peerTime(std::stoll(words(closed[0]).at(0)));
  EXPECT_EQ(words(closed[0]).at(1), "1000");
  EXPECT_GE(ended - opened, 3 * kPing);
  EXPECT_LT(ended - opened, 3 * kPing + 500ms);

  std::vector<std::string> pings = peerLines("RAW_PING ");
  ASSERT_GE(pings.size(), 2u);
  EXPECT_EQ(words(pings[0]).at(0), "ping");
  EXPECT_GE(peerTime(std::stoll(words(pings[0]).at(1))) - opened, kPing - 5ms);

  std::vector<std::string> lines = capture_.Find("websocket ping/pong error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field(lines[0], "level"), "WARN");
  EXPECT_EQ(field(lines[0], "error"), "\"websocket: pong timeout\"");
  // And it is dialled again.
  EXPECT_EQ(peerLines("REQUEST ", 2).size(), 2u);
}

TEST_F(ControlTest, AnsweredPingsKeepConnectionUp) {
  ws_ = New({.pingInterval = 50ms, .backoffInterval = 10ms, .stableAfter = 10s});
  ASSERT_FALSE(ws_->Connect(url("/hold"), token_, {}));
  ASSERT_EQ(eventNames(*ws_, 1), std::vector<std::string>{"ws.ConnectEvent"});
  // Well over two pong deadlines (150 ms each) pass.
  EXPECT_FALSE(waitEvent(*ws_, 400ms).has_value());
  EXPECT_TRUE(ws_->IsConnected());
  EXPECT_TRUE(capture_.Find("websocket ping/pong error").empty());
}

// Failed dials back off from base/2 doubling up to 512 bases and stay there;
// a successful connection starts the count again.
TEST_F(ControlTest, DialBackoffSequence) {
  constexpr Duration kBase = 100us;
  ws_ = New({.pingInterval = 10s, .backoffInterval = kBase, .stableAfter = 10s});
  ASSERT_FALSE(ws_->Connect(url("/", unusedPort()), token_, {}));
  std::vector<std::string> lines = logLines("websocket connect error", 12);
  ws_->Disconnect(false);
  ASSERT_GE(lines.size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(lines[i]);
    // The i-th delay (from 0) lies in [base × 2^i / 2, base × 2^i), the
    // exponent capped at 10; the count logged with it stops at 10.
    const int before = std::min<int>(static_cast<int>(i), 10);
    EXPECT_EQ(field(lines[i], "level"), "DEBUG");
    EXPECT_EQ(field(lines[i], "attempt"), std::to_string(std::min(before + 1, 10)));
    EXPECT_NE(field(lines[i], "err").find("websocket: dial failed"), std::string::npos);
    const Duration full = kBase * (int64_t{1} << before);
    const Duration delay = parseDuration(field(lines[i], "backoff"));
    EXPECT_GE(delay, full / 2);
    EXPECT_LT(delay, full);
  }
  EXPECT_FALSE(ws_->PollEvents().has_value());

  // Two refusals, a connection that the server closes at once (redialled
  // immediately), then refusals again: the count starts over.
  capture_.Clear();
  ws_ = New({.pingInterval = 10s, .backoffInterval = 1ms, .stableAfter = 10s});
  ASSERT_FALSE(ws_->Connect(url("/seq/500,500,c0,500"), token_, {}));
  lines = logLines("websocket connect error", 4);
  ws_->Disconnect(false);
  ASSERT_GE(lines.size(), 4u);
  std::vector<std::string> attempts;
  for (size_t i = 0; i < 4; ++i) attempts.push_back(field(lines[i], "attempt"));
  EXPECT_EQ(attempts, (std::vector<std::string>{"1", "2", "1", "2"}));
}

// Connections that end early: the first is redialled at once, a run of them
// backs off (base/2.., base.., ...), and one stable connection brings the
// next redial back to immediate and the delays back to the start.
TEST_F(ControlTest, ShortConnectionBackoff) {
  constexpr Duration kBase = 200ms;
  ws_ = New({.pingInterval = 10s, .backoffInterval = kBase, .stableAfter = 200ms});
  // Connection 4 lives 250 ms, longer than stableAfter.
  ASSERT_FALSE(ws_->Connect(url("/seq/c0,c0,c0,c250,c0,c0,c0"), token_, {}));
  std::vector<std::string> requests = peerLines("REQUEST ", 7, 10s);
  ASSERT_EQ(requests.size(), 7u);
  std::vector<std::string> closing = peerLines("CLOSING ", 6);
  ASSERT_GE(closing.size(), 6u);
  std::vector<Duration> gaps;  // from the server's close to the next dial
  std::vector<int64_t> ms;     // the same, for failure messages
  for (size_t i = 0; i < 6; ++i) {
    const MonoTime closed = peerTime(std::stoll(words(closing[i]).at(0)));
    nlohmann::json next = request(i + 1);
    gaps.push_back(peerTime(next["t"].get<int64_t>()) - closed);
    ms.push_back(std::chrono::duration_cast<milliseconds>(gaps.back()).count());
  }
  SCOPED_TRACE("gaps in ms: " + ::testing::PrintToString(ms));
  EXPECT_LT(gaps[0], kBase / 2);  // one early end: at once
  EXPECT_GE(gaps[1], kBase / 2);  // a run of them: [base/2, base)
  EXPECT_LT(gaps[1], kBase + 150ms);
  EXPECT_GE(gaps[2], kBase);  // then [base, 2 base)
  EXPECT_LT(gaps[2], 2 * kBase + 150ms);
  EXPECT_LT(gaps[3], kBase / 2);  // after the stable one: at once
  EXPECT_LT(gaps[4], kBase / 2);  // the one before was not short: at once
  EXPECT_GE(gaps[5], kBase / 2);  // and the delays start over
  EXPECT_LT(gaps[5], kBase + 150ms);
}

// The outbox outlives connections: what is queued while none is up goes out
// in order on the next one. 100 fit; the 101st is dropped with a warning.
TEST_F(ControlTest, OutboxWaitsForConnectionsAndKeepsOrder) {
  ws_ = New(kQuick);
  for (int i = 0; i <= 100; ++i) ws_->Send(outgoing("m" + std::to_string(i)));
  std::vector<std::string> full = capture_.Find("websocket outbox full, dropping message");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(field(full[0], "level"), "WARN");
  EXPECT_EQ(field(full[0], "action"), "relay_stats");

  ASSERT_FALSE(ws_->Connect(url("/record"), token_, {}));
  std::vector<std::string> got = peerLines("RECEIVED ", 100);
  ASSERT_EQ(got.size(), 100u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(words(got[i]).at(0), "m" + std::to_string(i));
  EXPECT_EQ(logLines("websocket message sent", 100).size(), 100u);

  // The server closes; what is sent meanwhile goes out on the next
  // connection, in order.
  ASSERT_EQ(eventNames(*ws_, 1), std::vector<std::string>{"ws.ConnectEvent"});
  ws_->Send(outgoing("close-me"));
  ASSERT_EQ(eventNames(*ws_, 1), std::vector<std::string>{"ws.DisconnectEvent"});
  for (int i = 0; i < 5; ++i) ws_->Send(outgoing("r" + std::to_string(i)));
  got = peerLines("RECEIVED ", 106);
  ASSERT_EQ(got.size(), 106u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(words(got[101 + i]).at(0), "r" + std::to_string(i));
  EXPECT_EQ(peerLines("REQUEST ").size(), 2u);
  EXPECT_EQ(eventNames(*ws_, 1), std::vector<std::string>{"ws.ConnectEvent"});
}

TEST_F(ControlTest, DisconnectWhileConnectedAndRestart) {
  ws_ = New(kQuick);
  ASSERT_FALSE(ws_->Connect(url("/hold"), token_, {}));
  ASSERT_EQ(eventNames(*ws_, 1), std::vector<std::string>{"ws.ConnectEvent"});
  std::shared_ptr<const sync::Signal> up = ws_->OnConnect();
  EXPECT_TRUE(up->Raised());

  MonoTime t0 = RealClock().Now();
  ws_->Disconnect(false);
  EXPECT_LT(RealClock().Now() - t0, 1500ms);
  EXPECT_TRUE(ws_->IsDisconnected());
  EXPECT_NE(ws_->OnConnect(), up);
  EXPECT_FALSE(ws_->OnConnect()->Raised());
  EXPECT_EQ(eventNames(*ws_, 1, 0s), std::vector<std::string>{"ws.DisconnectEvent"});
  EXPECT_FALSE(ws_->PollEvents().has_value());
  std::vector<std::string> closed = peerLines("CLOSED ", 1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(words(closed[0]).at(1), "1000");

  // Again: nothing to stop.
  t0 = RealClock().Now();
  ws_->Disconnect(false);
  EXPECT_LT(RealClock().Now() - t0, 50ms);

  // Connect again, then Disconnect with reconnect: a new session at once.
  ASSERT_FALSE(ws_->Connect(url("/hold"), token_, {}));
  ASSERT_EQ(eventNames(*ws_, 1), std::vector<std::string>{"ws.ConnectEvent"});
  ws_->Disconnect(true);
  EXPECT_EQ(eventNames(*ws_, 2),
            (std::vector<std::string>{"ws.DisconnectEvent", "ws.ConnectEvent"}));
  EXPECT_EQ(peerLines("REQUEST ").size(), 3u);
  EXPECT_TRUE(ws_->IsConnected());
}

// Disconnect does not wait out a back-off or a handshake that never ends.
TEST_F(ControlTest, DisconnectWhileServerUnreachable) {
  struct Case {
    const char* name;
    std::string url;
    Duration within;
  };
  const Case kCases[] = {
      // Refused: Disconnect comes during the back-off wait (0.5 s to 1 s).
      {"refused", url("/", unusedPort()), 300ms},
      // Never answers the upgrade: the pending read is abandoned in ~1 s.
      {"silent", url("/silent", rawPort_), 1800ms},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    ws_ = New();  // the relay's timings: 1 s back-off, 10 s dial time-out
    ASSERT_FALSE(ws_->Connect(c.url, token_, {}));
    if (std::string(c.name) == "refused") {
      ASSERT_EQ(logLines("websocket connect error", 1).size(), 1u);
    } else {
      ASSERT_EQ(peerLines("REQUEST ", 1).size(), 1u);
    }
    const MonoTime t0 = RealClock().Now();
    ws_->Disconnect(false);
    EXPECT_LT(RealClock().Now() - t0, c.within);
    EXPECT_TRUE(ws_->IsDisconnected());
    EXPECT_FALSE(ws_->PollEvents().has_value());
    // A dial that ends because of the cancellation is not logged.
    EXPECT_EQ(capture_.Find("websocket connect error").size(),
              std::string(c.name) == "refused" ? 1u : 0u);
  }
}

// While a session runs, Connect accepts the same scheme, host and path
// (changing nothing) and refuses any other server.
TEST_F(ControlTest, ConnectWhileRunning) {
  ws_ = New(kQuick);
  Error bad = ws_->Connect("wss://h/a b?token=x", token_, {});
  EXPECT_TRUE(bad);
  EXPECT_TRUE(ws_->IsDisconnected());
  EXPECT_EQ(ws_->GetHost(), "");

  ASSERT_FALSE(ws_->Connect(url("/hold"), token_, {}));
  ASSERT_EQ(eventNames(*ws_, 1), std::vector<std::string>{"ws.ConnectEvent"});
  const std::string other = token_ + "-new";
  secrets_.push_back(other);
  EXPECT_FALSE(ws_->Connect(url("/hold?x=1"), other, {"s"}));

  const std::string kDifferent[] = {
      url("/hold", wsPort_, "ws", "localhost"),
      url("/other"),
      url("/hold", wsPort_, "wss"),
      url("/hold", wsPort_ + 1),
  };
  for (const std::string& u : kDifferent) {
    SCOPED_TRACE(u);
    Error e = ws_->Connect(u, token_, {});
    EXPECT_TRUE(e == ErrDifferentServer);
    EXPECT_EQ(e.Message(), "tried to connect to different server while already connected");
  }
  EXPECT_TRUE(ws_->IsConnected());
  EXPECT_FALSE(waitEvent(*ws_, 20ms).has_value());
  EXPECT_EQ(peerLines("REQUEST ").size(), 1u);
  EXPECT_TRUE(peer_->Lines(other + " ").empty());
}

// With nobody polling, the pump waits for room instead of dropping; a
// Disconnect then drops what is waiting, with a warning per event, and
// returns promptly.
TEST_F(ControlTest, FullEventQueueHoldsThePumpUntilDisconnect) {
  ws_ = New(kQuick);
  ASSERT_FALSE(ws_->Connect(url("/flood/150"), token_, {}));
  ASSERT_EQ(peerLines("FLOOD_SENT", 1).size(), 1u);
  // ConnectEvent and 99 messages fill the queue; the 100th message is read
  // and logged, and its event waits for room.
  ASSERT_EQ(logLines("websocket message received", 100).size(), 100u);
  sync::Sleep(50ms);
  EXPECT_EQ(capture_.Find("websocket message received").size(), 100u);

  const MonoTime t0 = RealClock().Now();
  ws_->Disconnect(false);
  EXPECT_LT(RealClock().Now() - t0, 1500ms);

  std::vector<std::string> dropped = capture_.Find("websocket event queue full, dropping event");
  ASSERT_GE(dropped.size(), 2u);
  EXPECT_EQ(field(dropped.front(), "level"), "WARN");
  EXPECT_EQ(field(dropped.front(), "event"), "ws.MessageEvent");
  EXPECT_EQ(field(dropped.back(), "event"), "ws.DisconnectEvent");

  std::vector<std::string> names;
  std::vector<std::string> ids;
  while (std::optional<Event> e = ws_->PollEvents()) {
    names.emplace_back(EventName(*e));
    if (auto* m = std::get_if<MessageEvent>(&*e)) ids.push_back(m->Message.AttemptID);
  }
  ASSERT_EQ(names.size(), kEventQueueSize);
  EXPECT_EQ(names[0], "ws.ConnectEvent");
  ASSERT_EQ(ids.size(), kEventQueueSize - 1);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], "f" + std::to_string(i));
}

// wss: a server whose certificate chain is not trusted is never connected;
// once its CA is trusted it is.
TEST_F(ControlTest, TlsNeedsATrustedCertificate) {
  const std::string emptyDir = *tlsDir_ + "/no-certs";
  fs::create_directories(emptyDir);
  setenv("SSL_CERT_DIR", emptyDir.c_str(), 1);
  setenv("SSL_CERT_FILE", (*tlsDir_ + "/missing.pem").c_str(), 1);
  ws_ = New(kQuick);
  ASSERT_FALSE(ws_->Connect(url("/hold", wssPort_, "wss", "localhost"), token_, {}));
  std::vector<std::string> errors = logLines("websocket connect error", 2);
  ws_->Disconnect(false);
  ASSERT_GE(errors.size(), 2u);
  EXPECT_NE(field(errors[0], "err").find("websocket: tls dial failed"), std::string::npos)
      << errors[0];
  EXPECT_FALSE(ws_->PollEvents().has_value());
  EXPECT_TRUE(peerLines("OPEN ").empty());

  setenv("SSL_CERT_FILE", (*tlsDir_ + "/ca.pem").c_str(), 1);
  ASSERT_FALSE(ws_->Connect(url("/hold", wssPort_, "wss", "localhost"), token_, {}));
  EXPECT_EQ(eventNames(*ws_, 1), std::vector<std::string>{"ws.ConnectEvent"});
  EXPECT_EQ(peerLines("OPEN ", 1).size(), 1u);
  ws_.reset();
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
}

}  // namespace
}  // namespace velto::ws
