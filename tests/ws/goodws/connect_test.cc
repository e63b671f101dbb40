// Connect: URL checks and dial targets through an injected dialer, the
// handshake against scripted responses, and cancellation over a socket pair.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/crypto.h"
#include "net/stream.h"
#include "sync/context.h"
#include "test_support.h"
#include "ws/goodws/goodws.h"

namespace velto::goodws {
namespace {

using State = ScriptedStream::State;

// Returned by every injected dialer here so Connect stops right after dialling; err.Is(kStop)
// later shows that Connect wraps the dialer's error rather than replacing it.
const Error kStop = Error::New("stop here");

// A fixed key and accept pair. The handshake tests derive their expected accept values with this
// same function, so this case pins its output independently of them.
TEST(CreateAcceptKeyTest, WorkedExample) {
  EXPECT_EQ(CreateAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// An empty port falls back to 443 with tls and to 80 without it. A host containing colons is
// bracketed, zone suffix included; for example "::1", "", false gives "[::1]:80".
TEST(HostPortTest, Forms) {
  struct Case {
    const char* host;
    const char* port;
    bool tls;
    const char* out;
  };
  constexpr Case kCases[] = {
      {"example.com", "8443", true, "example.com:8443"},
      {"example.com", "", true, "example.com:443"},
      {"example.com", "", false, "example.com:80"},
      {"::1", "9000", false, "[::1]:9000"},
      {"::1", "", false, "[::1]:80"},
      {"fe80::1%eth0", "", true, "[fe80::1%eth0]:443"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(HostPort(c.host, c.port, c.tls), c.out);
  }
}

// Every URL runs through Connect with a dialer that records its target and fails with kStop. The
// scheme is matched without regard to case, https dials like wss, and http dials like ws. A case
// with a null address must fail before the dialer is called. The 99999 port passes URL parsing but
// is refused before the injected dialer runs, though its message still says dial failed.
TEST(DialTest, SchemesHostsAndPorts) {
  struct Case {
    const char* url;
    const char* address;  // nullptr: nothing is dialled
    bool tls;
    const char* error;
  };
  constexpr Case kCases[] = {
      {"wss://relay.example.com:8443/ws?token=secret", "relay.example.com:8443", true,
       "websocket: tls dial failed: stop here"},
      {"wss://relay.example.com/ws", "relay.example.com:443", true,
       "websocket: tls dial failed: stop here"},
      {"https://relay.example.com/ws", "relay.example.com:443", true,
       "websocket: tls dial failed: stop here"},
      {"WSS://relay.example.com/ws", "relay.example.com:443", true,
       "websocket: tls dial failed: stop here"},
      {"ws://relay.example.com/ws", "relay.example.com:80", false,
       "websocket: dial failed: stop here"},
      {"http://relay.example.com:8080", "relay.example.com:8080", false,
       "websocket: dial failed: stop here"},
      {"ws://[::1]:9000/ws", "[::1]:9000", false, "websocket: dial failed: stop here"},
      {"ws://[::1]/ws", "[::1]:80", false, "websocket: dial failed: stop here"},
      {"ftp://relay.example.com/", nullptr, false, "websocket: unsupported scheme \"ftp\""},
      {"ftp:///no/host", nullptr, false, "websocket: unsupported scheme \"ftp\""},
      {"relay.example.com/ws", nullptr, false, "websocket: unsupported scheme \"\""},
      {"wss:///path/x?token=secret", nullptr, false,
       "websocket: missing host in URL \"wss:///path/x\""},
      {"ws://relay.example.com:99999/?token=secret", nullptr, false,
       "websocket: dial failed: dial tcp relay.example.com:99999: invalid port"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    std::vector<DialTarget> dialled;
    Options o;
    o.dialer = [&](const sync::Context&,
                   const DialTarget& t) -> Result<std::unique_ptr<net::Stream>> {
      dialled.push_back(t);
      return kStop;
    };
    ConnectResult r = Connect(sync::Context::Background(), c.url, {}, seconds(10), o);
    EXPECT_EQ(r.conn, nullptr);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.Message(), c.error);
    // No message may echo the query, which carries the token; the missing-host case shows the URL
    // quoted without it.
    EXPECT_EQ(r.err.Message().find("secret"), std::string::npos);
    if (c.address == nullptr) {
      EXPECT_TRUE(dialled.empty());
      continue;
    }
    EXPECT_TRUE(r.err.Is(kStop));
    // Exactly one dial per Connect call, even when that dial fails.
    ASSERT_EQ(dialled.size(), 1u);
    EXPECT_EQ(dialled[0].address, c.address);
    EXPECT_EQ(dialled[0].tls, c.tls);
    if (c.tls) {
      // The TLS server name is the host alone, with the port dropped.
      EXPECT_EQ(dialled[0].serverName, "relay.example.com");
    }
  }
}

// No dialer is injected. The space in the host makes URL parsing fail, and the message keeps its
// prefix while leaving out the query.
TEST(DialTest, InvalidURL) {
  ConnectResult r =
      Connect(sync::Context::Background(), "ws://bad host/?token=secret", {}, seconds(10));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.Message().starts_with("websocket: invalid URL: ")) << r.err.Message();
  EXPECT_EQ(r.err.Message().find("secret"), std::string::npos);
}

// Connect hands the dialer a derived context whose deadline is the call time plus the handshake
// timeout, seven seconds here. The check bounds it below by the clock read before the call and
// above by the clock read after it.
TEST(DialTest, DialContextIsBoundedAndReleased) {
  std::shared_ptr<sync::Context> seen;
  std::optional<MonoTime> deadline;
  Options o;
  o.dialer = [&](const sync::Context& ctx,
                 const DialTarget&) -> Result<std::unique_ptr<net::Stream>> {
    // The context arrives by const reference; taking a shared owner keeps it alive after Connect
    // returns, so its state can be checked then.
    seen = const_cast<sync::Context&>(ctx).shared_from_this();
    deadline = ctx.Deadline();
    EXPECT_FALSE(ctx.Err());
    return kStop;
  };
  MonoTime before = RealClock().Now();
  ConnectResult r = Connect(sync::Context::Background(), "ws://h/", {}, seconds(7), o);
  ASSERT_TRUE(seen);
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GE(*deadline, before + seconds(7));
  EXPECT_LE(*deadline, RealClock().Now() + seconds(7));
  EXPECT_TRUE(seen->Err().Is(sync::kCanceled));  // released as soon as dial returned
}

// The key that CountingRandom produces for the first handshake.
std::string firstKey() {
  // Bytes 1 to 16 are Base64-encoded, so the expected Sec-Websocket-Key and its accept value can
  // be computed before any handshake runs.
  uint8_t raw[16];
  for (int i = 0; i < 16; ++i) raw[i] = static_cast<uint8_t>(i + 1);
  return net::Base64(std::span<const uint8_t>(raw));
}

// Pairs a shared ScriptedStream state with Options. The dialer captures the state by shared_ptr,
// so the test can still read writes, deadlines and closed after Connect has dropped the stream.
// CountingRandom makes the handshake key equal firstKey().
struct Scripted {
  std::shared_ptr<State> state = std::make_shared<State>();
  Options options;

  explicit Scripted(std::vector<std::string> reads) {
    for (auto& r : reads) state->reads.push_back(std::move(r));
    options.random = CountingRandom();
    options.dialer = [st = state](const sync::Context&,
                                  const DialTarget&) -> Result<std::unique_ptr<net::Stream>> {
      return std::unique_ptr<net::Stream>(std::make_unique<ScriptedStream>(st));
    };
  }
};

// The request must arrive in one write with the full path and the raw query. Host carries the
// port, header names appear in the casing shown, and the caller's Sec-WebSocket-Version is
// appended after the client's own 13 rather than replacing it.
TEST(HandshakeTest, RequestAsWritten) {
  const std::string accept = CreateAcceptKey(firstKey());
  Scripted s({"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n"});
  Header h;
  h["Authorization"] = {"Bearer relay-key"};
  h["Sec-WebSocket-Version"] = {"99"};  // added as a second value
  ConnectResult r = Connect(sync::Context::Background(),
                            "wss://relay.example.com:8443/relay/ws?subscriptions=&token=k%2B1", h,
                            seconds(10), s.options);
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  ASSERT_NE(r.conn, nullptr);
  EXPECT_EQ(r.status, 101);
  ASSERT_EQ(s.state->writes.size(), 1u);  // the whole request in one write
  EXPECT_EQ(s.state->writes[0],
            "GET /relay/ws?subscriptions=&token=k%2B1 HTTP/1.1\r\n"
            "Host: relay.example.com:8443\r\n"
            "User-Agent: velto-relay-goodws/1.0\r\n"
            "Authorization: Bearer relay-key\r\n"
            "Connection: Upgrade\r\n"
            "Sec-Websocket-Key: " +
                firstKey() +
                "\r\n"
                "Sec-Websocket-Version: 13\r\n"
                "Sec-Websocket-Version: 99\r\n"
                "Upgrade: websocket\r\n"
                "\r\n");
  // The handshake ran under a deadline that was cleared afterwards.
  ASSERT_EQ(s.state->readDeadline, std::nullopt);
  ASSERT_EQ(s.state->writeDeadline, std::nullopt);
  // The returned connection owns the stream, so success leaves it open.
  EXPECT_FALSE(s.state->closed);
}

// Without a path the request line uses "/", and the default port 80 is left out of Host. A 403
// still yields its status after the request has been written.
TEST(HandshakeTest, PathlessURLAndDefaultPort) {
  Scripted s({"HTTP/1.1 403 Forbidden\r\n\r\n"});
  ConnectResult r =
      Connect(sync::Context::Background(), "ws://relay.example.com", {}, seconds(10), s.options);
  EXPECT_EQ(r.status, 403);
  ASSERT_EQ(s.state->writes.size(), 1u);
  EXPECT_TRUE(s.state->writes[0].starts_with("GET / HTTP/1.1\r\nHost: relay.example.com\r\n"));
}

// The header name is matched without regard to case, and the reason phrase is ignored. A head
// split over several reads is reassembled, and a body after a refusal need not be read. The status
// is reported whenever a head was parsed, even on error, and stays 0 when none was. An accept
// value of only spaces counts as missing, and any value other than the computed one is rejected.
TEST(HandshakeTest, Responses) {
  const std::string accept = CreateAcceptKey(firstKey());
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    int status;
    const char* error;  // nullptr: success
  };
  const Case kCases[] = {
      {"accepted",
       {"HTTP/1.1 101 OK\r\nsec-websocket-accept: " + accept + "\r\n\r\n"},
       101,
       nullptr},
      {"accepted, head in pieces",
       {"HTTP/1.1 10", "1 OK\r\nSec-WebSocket-Ac", "cept: " + accept + "\r", "\n\r\n"},
       101,
       nullptr},
      {"refused",
       {"HTTP/1.1 403 Forbidden\r\nContent-Length: 3\r\n\r\nno\n"},
       403,
       "websocket: unexpected status: 403"},
      {"unauthorized",
       {"HTTP/1.1 401 Unauthorized\r\n\r\n"},
       401,
       "websocket: unexpected status: 401"},
      {"ok is not an upgrade",
       {"HTTP/1.1 200 OK\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n"},
       200,
       "websocket: unexpected status: 200"},
      {"accept missing",
       {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n\r\n"},
       101,
       "websocket: missing Sec-WebSocket-Accept"},
      {"accept empty",
       {"HTTP/1.1 101 OK\r\nSec-WebSocket-Accept:  \r\n\r\n"},
       101,
       "websocket: missing Sec-WebSocket-Accept"},
      {"accept wrong",
       {"HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: AAAA\r\n\r\n"},
       101,
       "websocket: invalid Sec-WebSocket-Accept key"},
      {"accept in other case",
       {"HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: " + std::string(accept).replace(0, 1, "S") +
        "\r\n\r\n"},
       101,
       "websocket: invalid Sec-WebSocket-Accept key"},
      {"no answer", {}, 0, "websocket: failed reading response: EOF"},
      {"head cut short",
       {"HTTP/1.1 101 OK\r\nUpgr"},
       0,
       "websocket: failed reading response: unexpected EOF"},
      {"not HTTP",
       {"SSH-2.0-server\r\n\r\n"},
       0,
       "websocket: failed reading response: malformed HTTP response \"SSH-2.0-server\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Scripted s(c.reads);
    ConnectResult r =
        Connect(sync::Context::Background(), "ws://h/p?token=secret", {}, seconds(10), s.options);
    EXPECT_EQ(r.status, c.status);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.err.ok()) << r.err.Message();
      EXPECT_NE(r.conn, nullptr);
      EXPECT_FALSE(s.state->closed);
      continue;
    }
    EXPECT_EQ(r.err.Message(), c.error);
    EXPECT_EQ(r.conn, nullptr);
    EXPECT_TRUE(s.state->closed);  // nothing stays open
  }
}

// Three failures happen before any response. A failing random source is wrapped twice, yet boom is
// still reachable through Is. Setting failWritesAfter to 0 makes the first write fail. A header
// name with a space is rejected while the request is built, so nothing is written.
TEST(HandshakeTest, FailuresBeforeTheResponse) {
  const Error boom = Error::New("boom");
  {
    Scripted s({});
    s.options.random = [&](std::span<uint8_t>) { return boom; };
    ConnectResult r = Connect(sync::Context::Background(), "ws://h/", {}, seconds(10), s.options);
    EXPECT_EQ(
        r.err.Message(),
        "websocket: failed to generate key: websocket: failed to generate random bytes: boom");
    EXPECT_TRUE(r.err.Is(boom));
    EXPECT_TRUE(s.state->closed);
  }
  {
    Scripted s({});
    s.state->failWritesAfter = 0;
    s.state->writeError = boom;
    ConnectResult r = Connect(sync::Context::Background(), "ws://h/", {}, seconds(10), s.options);
    EXPECT_EQ(r.err.Message(), "websocket: failed writing request: boom");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(s.state->closed);
  }
  {
    Scripted s({});
    Header h;
    h["Bad Name"] = {"x"};
    ConnectResult r = Connect(sync::Context::Background(), "ws://h/", h, seconds(10), s.options);
    EXPECT_EQ(r.err.Message(),
              "websocket: request creation failed: invalid header field name \"Bad Name\"");
    EXPECT_TRUE(s.state->writes.empty());
  }
}

// Bytes that follow the head in the same read must stay buffered for the connection. The appended
// bytes are a text frame and a ping, as the assertions show, and ReadMessage returns both without
// another read from the stream.
TEST(HandshakeTest, FrameInTheSameSegmentAsTheResponseIsKept) {
  const std::string accept = CreateAcceptKey(firstKey());
  std::string frames = std::string("\x81\x05hello\x89\x01p", 10);
  Scripted s({"HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n" + frames});
  ConnectResult r = Connect(sync::Context::Background(), "ws://h/", {}, seconds(10), s.options);
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  Result<WebSocket::Received> m = r.conn->ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->payload, "hello");
  m = r.conn->ReadMessage();
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->ping);
  EXPECT_EQ(m->payload, "p");
}

// A server on the other end of a socket pair that reads the request head,
// then runs `then` with the stream and the request text.
class PairServer {
 public:
  // The dialer hands out the client end. The server end reads on its own thread until a blank line
  // ends the head, then calls then; a read error, including the ten-second deadline, returns
  // without calling it. The destructor joins, so the server's expectations finish before the test
  // does.
  explicit PairServer(std::function<void(net::Stream&, const std::string&)> then) {
    auto [client, server] = net::StreamPair();
    client_ = std::move(client);
    server_ = std::move(server);
    server_->SetDeadline(RealClock().Now() + seconds(10));  // no test can hang on it
    thread_ = std::thread([this, then = std::move(then)] {
      std::string req;
      char buf[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        Result<size_t> n = server_->Read(buf, sizeof buf);
        if (!n.ok()) return;
        req.append(buf, *n);
      }
      then(*server_, req);
    });
  }
  ~PairServer() { thread_.join(); }

  Options options() {
    Options o;
    o.dialer = [this](const sync::Context&,
                      const DialTarget&) -> Result<std::unique_ptr<net::Stream>> {
      // The client stream is moved out, so only the first dial gets it. The dialer captures this,
      // so the PairServer must outlive Connect.
      return std::move(client_);
    };
    return o;
  }

 private:
  std::unique_ptr<net::Stream> client_, server_;
  std::thread thread_;
};

// Finds the key line in the casing the client writes and returns the accept value for that key, or
// an empty string when the line is absent.
std::string acceptFor(const std::string& request) {
  const std::string_view tag = "Sec-Websocket-Key: ";
  size_t at = request.find(tag);
  if (at == std::string::npos) return "";
  size_t start = at + tag.size();
  return CreateAcceptKey(request.substr(start, request.find("\r\n", start) - start));
}

// Reads until the stream ends; returns what arrived.
std::string readToEnd(net::Stream& s) {
  // Stops at the first read error, whether end of stream or the pair's deadline, and returns
  // everything read before it.
  std::string got;
  char buf[256];
  for (;;) {
    Result<size_t> n = s.Read(buf, sizeof buf);
    if (!n.ok()) return got;
    got.append(buf, *n);
  }
}

// The server cancels the context once the request is in and never answers. Connect must return
// well inside the ten-second handshake timeout. The failure must be reported as a response read
// error that Is net::kTimeout, and the short closeTimeout keeps the shutdown brief.
TEST(ConnectCancelTest, CancelWhileTheServerDelaysItsAnswer) {
  std::shared_ptr<sync::Context> ctx = sync::Context::WithCancel(nullptr);
  PairServer server([&](net::Stream& s, const std::string&) {
    ctx->Cancel();                // the request is in; no answer comes
    EXPECT_EQ(readToEnd(s), "");  // the client closes without another byte
  });
  Options o = server.options();
  o.closeTimeout = milliseconds(100);
  MonoTime start = RealClock().Now();
  ConnectResult r = Connect(ctx, "ws://h/", {}, seconds(10), o);
  EXPECT_LT(RealClock().Now() - start, seconds(5));
  EXPECT_EQ(r.conn, nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.Message().starts_with("websocket: failed reading response: "))
      << r.err.Message();
  EXPECT_TRUE(r.err.Is(net::kTimeout));
}

// The server reads but never answers, so the 100 ms handshake timeout alone ends the read with
// net::kTimeout and no status.
TEST(ConnectCancelTest, HandshakeTimeout) {
  PairServer server([&](net::Stream& s, const std::string&) { readToEnd(s); });
  ConnectResult r =
      Connect(sync::Context::Background(), "ws://h/", {}, milliseconds(100), server.options());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.Is(net::kTimeout)) << r.err.Message();
}

// The server cancels, then sends a valid 101, so the handshake completes and the status is 101.
// Connect then sees the cancellation and sends a close frame with the asserted two-byte payload.
// It waits for the server's close before returning the bare kCanceled error with no connection.
// The server parses that frame from a single read of at most 64 bytes.
TEST(ConnectCancelTest, CancelJustAfterTheHandshakeShutsTheConnectionDown) {
  std::shared_ptr<sync::Context> ctx = sync::Context::WithCancel(nullptr);
  std::atomic<bool> sawClose{false};
  PairServer server([&](net::Stream& s, const std::string& req) {
    ctx->Cancel();
    std::string resp =
        "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + acceptFor(req) + "\r\n\r\n";
    ASSERT_TRUE(s.Write(resp.data(), resp.size()).ok());
    char buf[64];
    Result<size_t> n = s.Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    std::vector<ClientFrame> fr = ParseFrames(std::string_view(buf, *n));
    ASSERT_EQ(fr.size(), 1u);
    EXPECT_EQ(fr[0].opcode, kOpClose);
    EXPECT_EQ(fr[0].payload, std::string("\x03\xE8", 2));
    sawClose = true;
    std::string close("\x88\x02\x03\xE8", 4);
    ASSERT_TRUE(s.Write(close.data(), close.size()).ok());
    EXPECT_EQ(readToEnd(s), "");
  });
  Options o = server.options();
  o.closeTimeout = seconds(5);  // the server's close frame ends the drain
  ConnectResult r = Connect(ctx, "ws://h/", {}, seconds(10), o);
  EXPECT_EQ(r.conn, nullptr);
  EXPECT_EQ(r.status, 101);
  EXPECT_TRUE(r.err == sync::kCanceled) << r.err.Message();
  EXPECT_TRUE(sawClose);
}

// The context is cancelled before the call, so the dial fails, and the error still carries the
// dial-failed prefix while wrapping kCanceled.
TEST(ConnectCancelTest, AlreadyCancelledContextFailsTheDial) {
  std::shared_ptr<sync::Context> ctx = sync::Context::WithCancel(nullptr);
  ctx->Cancel();
  // The real dialer: nothing listens on this port, and nothing is tried.
  ConnectResult r = Connect(ctx, "ws://127.0.0.1:9/", {}, seconds(10));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.Message().starts_with("websocket: dial failed: ")) << r.err.Message();
  EXPECT_TRUE(r.err.Is(sync::kCanceled)) << r.err.Message();
}

}  // namespace
}  // namespace velto::goodws
