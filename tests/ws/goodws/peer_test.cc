// goodws against an independent WebSocket implementation: the Python
// `websockets` server (plain and TLS) and a raw server for malformed answers,
// all from ws_peer.py, on 127.0.0.1.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/clock.h"
#include "net/stream.h"
#include "support/child_process.h"
#include "sync/context.h"
#include "test_support.h"
#include "ws/goodws/goodws.h"

namespace velto::goodws {
namespace {

namespace fs = std::filesystem;
using velto::testing::ChildProcess;

// One Python peer process serves every test in the suite; its ports and temporary TLS directory
// live in statics set once by SetUpTestSuite.
class PeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The script path comes from VELTO_SOURCE_DIR when that is set, otherwise from the
    // compile-time VELTO_TEST_SOURCE_DIR.
    const char* src = std::getenv("VELTO_SOURCE_DIR");
    std::string script =
        std::string(src ? src : VELTO_TEST_SOURCE_DIR) + "/tests/ws/goodws/ws_peer.py";
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the path of the new directory; the
    // peer is told to use it for its TLS files.
    char tmpl[] = "/tmp/goodws-peer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tlsDir_ = new std::string(tmpl);
    peer_ = new ChildProcess({"/usr/bin/python3", script, "--tls-dir", *tlsDir_});
    ASSERT_TRUE(peer_->Started());
    // The peer announces its three listening ports on one line starting with READY; the suite
    // waits up to 30 seconds for it.
    std::optional<std::string> ready = peer_->WaitForLine("READY ", seconds(30));
    ASSERT_TRUE(ready.has_value()) << "the Python peer did not start";
    int ws = 0, raw = 0, wss = 0;
    // All three ports must be parsed. If any ASSERT in this function fails it returns early, the
    // ports stay 0, and SetUp skips every test.
    ASSERT_EQ(sscanf(ready->c_str(), "READY ws=%d raw=%d wss=%d", &ws, &raw, &wss), 3);
    wsPort_ = ws;
    rawPort_ = raw;
    wssPort_ = wss;
  }

  static void TearDownTestSuite() {
    delete peer_;  // kills and reaps it
    peer_ = nullptr;
    // Removes the temporary directory together with whatever the peer wrote into it.
    if (tlsDir_) fs::remove_all(*tlsDir_);
    delete tlsDir_;
    tlsDir_ = nullptr;
  }

  void SetUp() override {
    if (peer_ == nullptr || wsPort_ == 0) GTEST_SKIP() << "no peer";
  }

  static std::string url(const char* scheme, int port, std::string_view rest,
                         const char* host = "127.0.0.1") {
    return std::string(scheme) + "://" + host + ":" + std::to_string(port) + std::string(rest);
  }

  // Every connection uses the background context and a 10-second handshake timeout unless a test
  // calls Connect itself.
  static ConnectResult connect(const std::string& u, const Header& h = {}, const Options& o = {}) {
    return Connect(sync::Context::Background(), u, h, seconds(10), o);
  }

  // The first message of every connection: the request as the server saw it.
  static nlohmann::json requestInfo(WebSocket& ws) {
    Result<WebSocket::Received> m = ws.ReadMessage();
    EXPECT_TRUE(m.ok()) << m.error().Message();
    if (!m.ok()) return {};
    return nlohmann::json::parse(m->payload);
  }

  static std::string header(const nlohmann::json& info, std::string_view name) {
    std::string out;
    CaseInsensitiveLess less;
    // Names match without case, tested as neither name being less than the other. Repeated headers
    // are joined with commas, so pairs X: a and x: b give a,b, and a header the server never saw
    // gives an empty string.
    for (const auto& pair : info["headers"]) {
      std::string k = pair[0];
      if (!less(k, name) && !less(name, k))
        out += (out.empty() ? "" : ",") + pair[1].get<std::string>();
    }
    return out;
  }

  static std::string nextText(WebSocket& ws) {
    Result<WebSocket::Received> m = ws.ReadMessage();
    if (!m.ok()) return "error: " + m.error().Message();
    // Returning errors and pings as text lets a single EXPECT_EQ show whatever actually arrived.
    return (m->ping ? "ping: " : "") + m->payload;
  }

  static inline ChildProcess* peer_ = nullptr;
  static inline std::string* tlsDir_ = nullptr;
  static inline int wsPort_ = 0, rawPort_ = 0, wssPort_ = 0;
};

TEST_F(PeerTest, UpgradeRequestAndEcho) {
  // The fake clock sets the time PongAge is measured against, so the test never has to wait.
  FakeClock clock;
  Options o;
  o.clock = &clock;
  Header h;
  h["Authorization"] = {"Bearer relay-key"};
  ConnectResult r = connect(url("ws", wsPort_, "/echo?subscriptions=&token=k%2B1"), h, o);
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  ASSERT_EQ(r.status, 101);
  WebSocket& ws = *r.conn;

  nlohmann::json info = requestInfo(ws);
  EXPECT_EQ(info["path"], "/echo?subscriptions=&token=k%2B1");
  EXPECT_EQ(header(info, "Host"), "127.0.0.1:" + std::to_string(wsPort_));
  EXPECT_EQ(header(info, "Upgrade"), "websocket");
  EXPECT_EQ(header(info, "Connection"), "Upgrade");
  EXPECT_EQ(header(info, "Sec-WebSocket-Version"), "13");
  EXPECT_EQ(header(info, "Sec-WebSocket-Key").size(), 24u);
  EXPECT_EQ(header(info, "Authorization"), "Bearer relay-key");
  EXPECT_EQ(header(info, "User-Agent"), kUserAgent);
  // An empty result means the client sent no Origin and no extension offer.
  EXPECT_EQ(header(info, "Origin"), "");
  EXPECT_EQ(header(info, "Sec-WebSocket-Extensions"), "");

  // Messages of several frames are joined by the server and come back whole.
  for (size_t size : {size_t{0}, size_t{5}, size_t{32769}, size_t{200000}}) {
    SCOPED_TRACE(size);
    // Filling with a repeating a to z pattern makes a reordered or truncated echo compare unequal.
    std::string msg(size, '\0');
    for (size_t i = 0; i < size; ++i) msg[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(ws.Write(msg).ok());
    EXPECT_EQ(nextText(ws), msg);
  }

  // The server answers our ping; the pong is taken in by the next read.
  clock.Advance(seconds(10));
  // No pong has arrived since connecting, so the age equals the whole time advanced.
  EXPECT_EQ(ws.PongAge(), seconds(10));
  ASSERT_TRUE(ws.Ping().ok());
  ASSERT_TRUE(ws.Write("after ping").ok());
  EXPECT_EQ(nextText(ws), "after ping");
  // Reading the echo also took in the pong, so the age is measured from the current fake time and
  // is zero.
  EXPECT_EQ(ws.PongAge(), Duration(0));

  // Our close is answered with the server's close frame.
  ws.Close(1000);
  // After our close, the server's close frame ends the stream and is reported as net::kEOF.
  Result<WebSocket::Received> end = ws.ReadMessage();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error() == net::kEOF) << end.error().Message();
  ws.Destroy();
}

TEST_F(PeerTest, RefusalsReturnTheirStatus) {
  struct Case {
    const char* path;
    int status;
  };
  constexpr Case kCases[] = {{"/forbidden?token=secret", 403}, {"/unauthorized?token=secret", 401}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    ConnectResult r = connect(url("ws", wsPort_, c.path));
    // A refused upgrade gives no connection. It still keeps the HTTP status both in the result and
    // in the error text.
    EXPECT_EQ(r.conn, nullptr);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.Message(), "websocket: unexpected status: " + std::to_string(c.status));
  }
}

TEST_F(PeerTest, ServerPingIsHandedOverAndAnsweredWithTheSamePayload) {
  ConnectResult r = connect(url("ws", wsPort_, "/ping"));
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  requestInfo(*r.conn);
  // The server's ping reaches the caller as a message with ping set; the test sends the pong
  // itself with the same payload.
  Result<WebSocket::Received> m = r.conn->ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_TRUE(m->ping);
  EXPECT_EQ(m->payload, "abc123");
  ASSERT_TRUE(r.conn->Pong(m->payload).ok());
  EXPECT_EQ(nextText(*r.conn), "pong-ok");
  r.conn->Close(1000);
  r.conn->Destroy();
}

TEST_F(PeerTest, ServerCloseIsReportedAndAnsweredWith1000) {
  ConnectResult r = connect(url("ws", wsPort_, "/close"));
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  requestInfo(*r.conn);
  Result<WebSocket::Received> m = r.conn->ReadMessage();
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error() == net::kEOF) << m.error().Message();
  r.conn->Close(1000);
  r.conn->Destroy();
  // The peer prints the close code it received. Close(1000) after the server's close must send
  // 1000.
  EXPECT_EQ(peer_->WaitForLine("CLOSE_CODE", seconds(10)), "CLOSE_CODE 1000");
}

TEST_F(PeerTest, FragmentsJoinedAndBinaryDropped) {
  ConnectResult r = connect(url("ws", wsPort_, "/mixed"));
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  requestInfo(*r.conn);
  // A binary message between the two texts is skipped, so the next text read is the one after it.
  EXPECT_EQ(nextText(*r.conn), "fragmented text");
  EXPECT_EQ(nextText(*r.conn), "after binary");
  r.conn->Close(1000);
  r.conn->Destroy();
}

TEST_F(PeerTest, MalformedUpgradeAnswers) {
  struct Case {
    const char* path;
    int status;
    const char* error;
  };
  // The raw server sends hand-written answers: a 101 without the accept header, a 101 with a wrong
  // accept value, and a non-HTTP line. The last fails parsing before any status exists, so the
  // status stays 0.
  constexpr Case kCases[] = {
      {"/noaccept", 101, "websocket: missing Sec-WebSocket-Accept"},
      {"/badaccept", 101, "websocket: invalid Sec-WebSocket-Accept key"},
      {"/garbage", 0,
       "websocket: failed reading response: malformed HTTP response \"SSH-2.0-not-http\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    ConnectResult r = connect(url("ws", rawPort_, c.path));
    EXPECT_EQ(r.conn, nullptr);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.Message(), c.error);
  }
  // The silent server never answers, so the 200 ms handshake timeout expires. The error wraps
  // net::kTimeout and is checked with Is rather than by its text.
  ConnectResult r =
      Connect(sync::Context::Background(), url("ws", rawPort_, "/silent"), {}, milliseconds(200));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.Message().starts_with("websocket: failed reading response: "));
  EXPECT_TRUE(r.err.Is(net::kTimeout)) << r.err.Message();
}

TEST_F(PeerTest, FrameInTheSameSegmentAsThe101) {
  // The raw server sends the 101 head and a frame together. The bytes the head parser left over
  // must reach the first ReadMessage.
  ConnectResult r = connect(url("ws", rawPort_, "/frame"));
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  EXPECT_EQ(nextText(*r.conn), "first frame");
  r.conn->Destroy();
}

TEST_F(PeerTest, SecureWebSocketWithATestCA) {
  ASSERT_NE(wssPort_, 0);
  const std::string ca = *tlsDir_ + "/ca.pem";
  struct Case {
    const char* name;
    std::string trust;  // SSL_CERT_FILE
    const char* host;
    bool ok;
  };
  // The untrusted case points SSL_CERT_FILE at a file that is not the test CA, so the TLS dial
  // must fail before any HTTP exchange.
  const Case kCases[] = {
      {"trusted, by name", ca, "localhost", true},
      {"trusted, by address", ca, "127.0.0.1", true},
      {"untrusted", *tlsDir_ + "/server.csr", "localhost", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The variable is set only around the connect call and unset right after, so each case sees
    // its own trust file and later tests see none.
    setenv("SSL_CERT_FILE", c.trust.c_str(), 1);
    ConnectResult r = connect(url("wss", wssPort_, "/echo?token=secret", c.host));
    unsetenv("SSL_CERT_FILE");
    if (!c.ok) {
      EXPECT_EQ(r.status, 0);
      EXPECT_TRUE(r.err.Message().starts_with("websocket: tls dial failed: ")) << r.err.Message();
      // The dial error must not echo the token from the URL's query.
      EXPECT_EQ(r.err.Message().find("secret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(r.err.ok()) << r.err.Message();
    EXPECT_EQ(requestInfo(*r.conn)["path"], "/echo?token=secret");
    ASSERT_TRUE(r.conn->Write("over tls").ok());
    EXPECT_EQ(nextText(*r.conn), "over tls");
    r.conn->Close(1000);
    Result<WebSocket::Received> end = r.conn->ReadMessage();
    EXPECT_TRUE(!end.ok() && end.error() == net::kEOF);
    r.conn->Destroy();
  }
}

}  // namespace
}  // namespace velto::goodws
