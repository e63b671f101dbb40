// The connection after the handshake: frames written and read byte by byte
// over a scripted stream, and closing over a socket pair.
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "net/crypto.h"
#include "net/stream.h"
#include "test_support.h"
#include "ws/goodws/goodws.h"

namespace velto::goodws {
namespace {

using State = ScriptedStream::State;

// Builds a connection over a ScriptedStream whose shared State holds scripted reads and records
// writes; unless the options give a source, CountingRandom makes the mask keys predictable.
struct Fixture {
  std::shared_ptr<State> state = std::make_shared<State>();
  std::unique_ptr<WebSocket> ws;

  explicit Fixture(Options o = {}, std::vector<std::string> reads = {}) {
    if (!o.random) o.random = CountingRandom();
    for (auto& r : reads) state->reads.push_back(std::move(r));
    ws = WebSocketPeer::Make(std::make_unique<ScriptedStream>(state), o);
  }
  std::vector<std::string> writes() {
    // The lock guards against the connection's own access to state while the writes are copied
    // out.
    std::lock_guard lock(state->mu);
    return state->writes;
  }
};

// Builds a byte string from ints, each narrowed to char.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// First byte: 0x81 final text, 0x01 non-final text, 0x00 and 0x80 non-final and final
// continuation. Second byte: mask bit plus length, 0xFE meaning a 16-bit length follows. Messages
// over 32768 bytes are split, e.g. 65537 = 32768 + 32768 + 1 gives three frames.
TEST(WriteTest, FrameLayoutPerMessageSize) {
  struct Case {
    const char* name;
    size_t size;
    std::vector<std::string> heads;  // per frame: the bytes before the key
  };
  const Case kCases[] = {
      {"empty", 0, {bytes({0x81, 0x80})}},
      {"125", 125, {bytes({0x81, 0xFD})}},
      {"126", 126, {bytes({0x81, 0xFE, 0x00, 0x7E})}},
      {"one full piece", 32768, {bytes({0x81, 0xFE, 0x80, 0x00})}},
      {"one byte more", 32769, {bytes({0x01, 0xFE, 0x80, 0x00}), bytes({0x80, 0x81})}},
      {"three pieces",
       65537,
       {bytes({0x01, 0xFE, 0x80, 0x00}), bytes({0x00, 0xFE, 0x80, 0x00}), bytes({0x80, 0x81})}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string msg(c.size, '\0');
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(f.ws->Write(msg).ok());
    std::vector<std::string> w = f.writes();
    // Each frame is written with its own write call.
    ASSERT_EQ(w.size(), c.heads.size());  // one write call per frame
    std::string joined;
    for (size_t i = 0; i < w.size(); ++i) {
      EXPECT_EQ(w[i].substr(0, c.heads[i].size()), c.heads[i]) << "frame " << i;
      std::vector<ClientFrame> fr = ParseFrames(w[i]);
      ASSERT_EQ(fr.size(), 1u);
      EXPECT_TRUE(fr[0].masked);
      joined += fr[0].payload;
    }
    EXPECT_EQ(joined, msg);
    if (c.size == 0) {
      // An empty message is 2 header bytes plus the 4-byte mask key.
      EXPECT_EQ(w[0].size(), 6u);
    }
  }
}

TEST(WriteTest, MaskKeysAreFreshAndTheCallersBytesStay) {
  Fixture f;  // counting random source: keys 01..04, 05..08, ...
  const std::string msg = "same";
  ASSERT_TRUE(f.ws->Write(msg).ok());
  ASSERT_TRUE(f.ws->Write(msg).ok());
  std::vector<std::string> w = f.writes();
  ASSERT_EQ(w.size(), 2u);
  // Bytes 2 to 5 hold the key: the first write gets 01 02 03 04, the second 05 06 07 08.
  EXPECT_EQ(w[0].substr(2, 4), bytes({1, 2, 3, 4}));
  EXPECT_EQ(w[1].substr(2, 4), bytes({5, 6, 7, 8}));
  // Payload byte i is XORed with key byte i % 4.
  EXPECT_EQ(w[0].substr(6), bytes({'s' ^ 1, 'a' ^ 2, 'm' ^ 3, 'e' ^ 4}));
  // Masking works on the frame buffer, so the caller's string is left as it was.
  EXPECT_EQ(msg, "same");

  // The real source gives different keys too.
  Options real;
  real.random = [](std::span<uint8_t> out) { return net::RandomBytes(out); };
  Fixture g(real);
  ASSERT_TRUE(g.ws->Write(msg).ok());
  ASSERT_TRUE(g.ws->Write(msg).ok());
  EXPECT_NE(g.writes()[0].substr(2, 4), g.writes()[1].substr(2, 4));
}

TEST(WriteTest, ControlFrames) {
  Fixture f;
  ASSERT_TRUE(f.ws->Ping().ok());
  ASSERT_TRUE(f.ws->Pong("abc").ok());
  ASSERT_TRUE(f.ws->Pong(std::string(65536, 'p')).ok());
  f.ws->Close(1000);
  std::vector<std::string> w = f.writes();
  ASSERT_EQ(w.size(), 4u);

  // 0x89 is a final ping and 0x84 a masked 4-byte length; the payload "ping" is masked with the
  // first key.
  EXPECT_EQ(w[0], bytes({0x89, 0x84, 1, 2, 3, 4, 'p' ^ 1, 'i' ^ 2, 'n' ^ 3, 'g' ^ 4}));
  EXPECT_EQ(w[1].substr(0, 2), bytes({0x8A, 0x83}));
  EXPECT_EQ(ParseFrames(w[1])[0].payload, "abc");
  // 65536 does not fit 16 bits, so the length byte is 127 (0xFF with the mask bit) followed by
  // 0x10000 in 8 big-endian bytes; the pong goes out as one frame, not split.
  EXPECT_EQ(w[2].substr(0, 10), bytes({0x8A, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(ParseFrames(w[2])[0].payload, std::string(65536, 'p'));
  // Close: code 1000 = 0x03E8, masked with key 0D 0E 0F 10 (after 3 keys).
  EXPECT_EQ(w[3], bytes({0x88, 0x82, 0x0D, 0x0E, 0x0F, 0x10, 0x03 ^ 0x0D, 0xE8 ^ 0x0E}));
}

// The extra 14 bytes fit the largest header: 2 bytes, an 8-byte length and a 4-byte key. The
// 100000-byte message needs only one piece at a time, but the 40000-byte pong is one frame and
// must grow the buffer.
TEST(WriteTest, WriteBufferGrowsOnlyWhenAFrameDoesNotFit) {
  Fixture f;
  EXPECT_EQ(WebSocketPeer::WriteBufferSize(*f.ws), 0u);
  ASSERT_TRUE(f.ws->Write("hi").ok());
  EXPECT_EQ(WebSocketPeer::WriteBufferSize(*f.ws), 2u + 14);
  ASSERT_TRUE(f.ws->Write(std::string(100000, 'x')).ok());
  EXPECT_EQ(WebSocketPeer::WriteBufferSize(*f.ws), kWritePieceSize + 14);
  ASSERT_TRUE(f.ws->Write("small again").ok());
  ASSERT_TRUE(f.ws->Ping().ok());
  EXPECT_EQ(WebSocketPeer::WriteBufferSize(*f.ws), kWritePieceSize + 14);
  ASSERT_TRUE(f.ws->Pong(std::string(40000, 'x')).ok());
  EXPECT_EQ(WebSocketPeer::WriteBufferSize(*f.ws), 40000u + 14);
}

TEST(WriteTest, SizeLimit) {
  Fixture f;
  {
    std::lock_guard lock(f.state->mu);
    // Writes are not kept, so the near-limit message below is not stored.
    f.state->keepWrites = false;
  }
  // A frame whose payload plus largest header would exceed kMessageSizeLimit is refused.
  const size_t largest = kMessageSizeLimit - kMaxFrameHeader;
  std::string big(largest + 1, 'x');
  Error err = f.ws->Write(big);
  EXPECT_TRUE(err == kErrWriteTooLarge);
  EXPECT_EQ(err.Message(), "websocket: write too large");
  // WriteFrame applies the same limit to a single pong frame.
  err = WebSocketPeer::WriteFrame(*f.ws, big, kOpPong, true, seconds(1));
  EXPECT_TRUE(err == kErrWriteTooLarge);
  // The refusal comes before anything reaches the stream.
  EXPECT_EQ(f.state->writeCalls, 0u);

  big.pop_back();
  ASSERT_TRUE(f.ws->Write(big).ok());
  // A message is written in pieces, so the call count is largest divided by the piece size,
  // rounded up.
  EXPECT_EQ(f.state->writeCalls, (largest + kWritePieceSize - 1) / kWritePieceSize);
  ASSERT_TRUE(WebSocketPeer::WriteFrame(*f.ws, big, kOpText, true, seconds(1)).ok());
  // Written as one final text frame, the same payload needs the 64-bit length form (0xFF).
  EXPECT_EQ(f.state->writes.back().substr(0, 2), bytes({0x81, 0xFF}));
}

TEST(WriteTest, DeadlinesFollowTheTimeouts) {
  Options o;
  o.writeTimeout = seconds(30);
  o.closeTimeout = seconds(1);
  Fixture f(o);
  // Accepts a deadline within 500 ms either side of now plus d.
  auto near = [](std::optional<MonoTime> t, Duration d) {
    if (!t) return false;
    Duration diff = *t - (RealClock().Now() + d);
    return diff < milliseconds(500) && diff > -milliseconds(500);
  };
  ASSERT_TRUE(f.ws->Write("x").ok());
  EXPECT_TRUE(near(f.state->writeDeadline, seconds(30)));
  // Write sets only the write deadline and leaves the read deadline unset.
  EXPECT_FALSE(f.state->readDeadline.has_value());
  f.ws->Close(1000);
  // Close sets both deadlines from closeTimeout, replacing the 30 s write deadline.
  EXPECT_TRUE(near(f.state->writeDeadline, seconds(1)));
  EXPECT_TRUE(near(f.state->readDeadline, seconds(1)));
}

TEST(WriteTest, Failures) {
  const Error boom = Error::New("boom");
  {
    Options o;
    o.random = [&](std::span<uint8_t>) { return boom; };
    Fixture f(o);
    Error err = f.ws->Ping();
    EXPECT_EQ(
        err.Message(),
        "websocket: failed to generate mask: websocket: failed to generate random bytes: boom");
    // Each layer wraps the cause, and Is still finds boom through both layers.
    EXPECT_TRUE(err.Is(boom));
    EXPECT_TRUE(f.writes().empty());
  }
  {
    Fixture f;
    f.state->failWritesAfter = 1;
    f.state->writeError = boom;
    Error err = f.ws->Write(std::string(3 * kWritePieceSize, 'x'));
    EXPECT_EQ(err.Message(), "websocket: write failed: boom");
    EXPECT_TRUE(err.Is(boom));
    // The stream fails partway, and the error ends the message: the other pieces are never tried.
    EXPECT_EQ(f.state->writeCalls, 1u);  // the later pieces were not tried
  }
}

// What ReadMessage returned, as text: "text:<payload>", "ping:<payload>" or
// "err:<message>".
std::string describe(const Result<WebSocket::Received>& r) {
  // r->payload and r->ping are read only after ok() confirms there is a value.
  if (!r.ok()) return "err:" + r.error().Message();
  return (r->ping ? "ping:" : "text:") + r->payload;
}

TEST(ReadMessageTest, Sequences) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> out;  // results in order; the stream then ends
  };
  // A server frame masked with key 01 02 03 04, which the reader must unmask.
  std::string masked = bytes({0x81, 0x83, 1, 2, 3, 4, 'a' ^ 1, 'b' ^ 2, 'c' ^ 3});
  const Case kCases[] = {
      {"text", bytes({0x81, 5}) + "hello", {"text:hello"}},
      {"fragments", bytes({0x01, 3}) + "abc" + bytes({0x80, 2}) + "de", {"text:abcde"}},
      {"empty ping", bytes({0x89, 0}), {"ping:"}},
      {"ping without FIN is still a ping", bytes({0x09, 2}) + "pq", {"ping:pq"}},
      {"ping between fragments",
       bytes({0x01, 2}) + "ab" + bytes({0x89, 1}) + "p" + bytes({0x80, 1}) + "c",
       {"ping:p", "text:abc"}},
      {"pong between fragments is absorbed",
       bytes({0x01, 2}) + "ab" + bytes({0x8A, 1}) + "p" + bytes({0x80, 1}) + "c",
       {"text:abc"}},
      {"binary message dropped", bytes({0x82, 2}) + "bb" + bytes({0x81, 1}) + "t", {"text:t"}},
      {"fragmented binary dropped",
       bytes({0x02, 1}) + "b" + bytes({0x80, 1}) + "b" + bytes({0x81, 1}) + "t",
       {"text:t"}},
      {"continuation without a message dropped",
       bytes({0x80, 1}) + "z" + bytes({0x00, 1}) + "z" + bytes({0x81, 1}) + "y",
       {"text:y"}},
      {"reserved opcodes skipped, even between fragments",
       bytes({0x83, 2}) + "zz" + bytes({0x01, 1}) + "a" + bytes({0x8B, 1}) + "z" +
           bytes({0x80, 1}) + "b",
       {"text:ab"}},
      {"a new message discards the one in progress",
       bytes({0x01, 2}) + "ab" + bytes({0x81, 2}) + "cd",
       {"text:cd"}},
      {"masked server frame", masked, {"text:abc"}},
      {"rsv bits ignored", bytes({0xC1, 1}) + "r", {"text:r"}},
      {"empty text", bytes({0x81, 0}), {"text:"}},
  };
  // Pings come back at once, even mid-message or without FIN. Pongs, binary messages, stray
  // continuations and reserved opcodes are consumed silently. A new text frame replaces an
  // unfinished one.
  for (const Case& c : kCases) {
    for (bool split : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (split ? " (byte by byte)" : ""));
      std::vector<std::string> reads;
      if (split) {
        // Byte-by-byte reads check that header, length, key and payload are reassembled across
        // partial reads.
        for (char ch : c.in) reads.emplace_back(1, ch);
      } else {
        reads.push_back(c.in);
      }
      Fixture f({}, reads);
      for (const std::string& want : c.out) EXPECT_EQ(describe(f.ws->ReadMessage()), want);
      // Once the scripted bytes run out the stream reports EOF between frames.
      EXPECT_EQ(describe(f.ws->ReadMessage()), "err:websocket: failed to read header: EOF");
    }
  }
}

TEST(ReadMessageTest, CloseFrameReturnsEndOfStreamItself) {
  Fixture f({}, {bytes({0x88, 0x02, 0x03, 0xE8})});
  Result<WebSocket::Received> r = f.ws->ReadMessage();
  ASSERT_FALSE(r.ok());
  // == compares identity, so the close frame yields net::kEOF itself.
  EXPECT_TRUE(r.error() == net::kEOF);
  // Reading a close frame does not write a close reply on its own.
  EXPECT_TRUE(f.writes().empty());  // no close frame sent back by itself

  // A connection that just ends is told apart by identity.
  Fixture g({}, {});
  r = g.ws->ReadMessage();
  ASSERT_FALSE(r.ok());
  // A stream that simply ends gives a wrapped error: not kEOF itself, but Is(kEOF) holds.
  EXPECT_FALSE(r.error() == net::kEOF);
  EXPECT_TRUE(r.error().Is(net::kEOF));
}

TEST(ReadMessageTest, StreamEndsInsideAFrame) {
  const Error broken = Error::New("connection reset");
  struct Case {
    const char* name;
    std::string in;
    bool eof;  // else the stream fails with `broken`
    const char* message;
  };
  const Case kCases[] = {
      {"between frames", "", true, "websocket: failed to read header: EOF"},
      {"after one header byte", bytes({0x81}), true,
       "websocket: failed to read header: unexpected EOF"},
      {"at the 16-bit length", bytes({0x81, 126}), true,
       "websocket: failed to read extended length (16): EOF"},
      {"inside the 16-bit length", bytes({0x81, 126, 1}), true,
       "websocket: failed to read extended length (16): unexpected EOF"},
      {"inside the 64-bit length", bytes({0x81, 127, 0, 0}), true,
       "websocket: failed to read extended length (64): unexpected EOF"},
      {"inside the mask key", bytes({0x81, 0x81, 1}), true,
       "websocket: failed to read mask key: unexpected EOF"},
      {"at the payload", bytes({0x81, 3}), true, "websocket: failed to read payload: EOF"},
      {"inside the payload", bytes({0x81, 3}) + "a", true,
       "websocket: failed to read payload: unexpected EOF"},
      {"read error inside the payload", bytes({0x81, 3}) + "a", false,
       "websocket: failed to read payload: connection reset"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Empty input gives no scripted reads at all rather than one empty read.
    Fixture f({}, c.in.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.in});
    // With end set, the stream fails with broken instead of EOF once the scripted reads are used
    // up.
    if (!c.eof) f.state->end = broken;
    Result<WebSocket::Received> r = f.ws->ReadMessage();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.message);
    if (!c.eof) {
      EXPECT_TRUE(r.error().Is(broken));
    }
    if (std::string_view(c.message).ends_with("unexpected EOF")) {
      // A stream that ends inside a frame gives kErrUnexpectedEOF, kept apart from a clean kEOF.
      EXPECT_TRUE(r.error().Is(kErrUnexpectedEOF));
      EXPECT_FALSE(r.error().Is(net::kEOF));
    }
  }
}

// A frame header declaring n payload bytes (16- or 64-bit form as needed).
std::string header(uint8_t b0, uint64_t n) {
  std::string h(1, static_cast<char>(b0));
  // Up to 125 the length fits in the second byte; e.g. 1000 becomes 126 followed by 0x03 0xE8.
  if (n <= 125) return h + static_cast<char>(n);
  if (n <= 65535) return h + bytes({126, static_cast<int>(n >> 8), static_cast<int>(n & 0xFF)});
  h.push_back(127);
  // Above 65535 the length follows 127 as 8 big-endian bytes.
  for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>(n >> shift));
  return h;
}

TEST(ReadMessageTest, SizeLimit) {
  {
    // Exactly 64 MiB is accepted (the payload arrives in pieces, most of them
    // read straight into the message buffer).
    Fixture f({}, {header(0x81, kMessageSizeLimit)});
    for (uint64_t left = kMessageSizeLimit; left > 0;) {
      // The 64 MiB payload is scripted as 64 reads of 1 MiB each.
      size_t n = std::min<uint64_t>(left, 1 << 20);
      f.state->reads.emplace_back(n, 'm');
      left -= n;
    }
    Result<WebSocket::Received> r = f.ws->ReadMessage();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->payload.size(), kMessageSizeLimit);
  }
  struct Case {
    const char* name;
    std::string in;
    const char* message;
  };
  const std::string first = header(0x01, 1000) + std::string(1000, 'f');
  // The second and third cases declare limit - 999 = 67107865 bytes after 1000 already held, one
  // byte over the limit; a ping is counted against the same room.
  const Case kCases[] = {
      {"one byte above", header(0x81, kMessageSizeLimit + 1),
       "websocket: message too large (67108865 bytes)"},
      {"continuation beyond the room left", first + header(0x80, kMessageSizeLimit - 999),
       "websocket: message too large (67107865 bytes)"},
      {"control frame beyond the room left", first + header(0x89, kMessageSizeLimit - 999),
       "websocket: message too large (67107865 bytes)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f({}, {c.in, "payload that must not be read"});
    Result<WebSocket::Received> r = f.ws->ReadMessage();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.message);
    // Only the second scripted read remains, so the size check happens on the header, before any
    // payload is read.
    EXPECT_EQ(f.state->reads.size(), 1u);  // the payload was not touched
  }
}

// PongAge counts from opening until a pong is read and from the latest pong after that, on the
// injected clock.
TEST(PongAgeTest, FollowsTheLastPong) {
  FakeClock clock;
  Options o;
  o.clock = &clock;
  Fixture f(o, {bytes({0x8A, 0x00}), bytes({0x81, 1}) + "x"});
  clock.Advance(seconds(5));
  EXPECT_EQ(f.ws->PongAge(), seconds(5));  // since opened: no pong yet
  ASSERT_EQ(describe(f.ws->ReadMessage()), "text:x");
  // The pong read ahead of the text frame resets the age at the current fake time.
  EXPECT_EQ(f.ws->PongAge(), Duration(0));
  clock.Advance(seconds(2));
  EXPECT_EQ(f.ws->PongAge(), seconds(2));
}

// Over a real socket pair: Close wakes a blocked reader, and shutdown drains.
TEST(CloseTest, WakesABlockedReaderWhenTheServerStaysSilent) {
  auto [client, server] = net::StreamPair();
  Options o;
  o.closeTimeout = milliseconds(100);
  std::unique_ptr<WebSocket> ws = WebSocketPeer::Make(std::move(client), o);
  Result<WebSocket::Received> got = WebSocket::Received{};
  std::thread reader([&] { got = ws->ReadMessage(); });
  // Close sends a close frame and sets the read deadline to closeTimeout, which is what ends the
  // blocked read.
  ws->Close(1000);
  reader.join();  // returns within closeTimeout
  ASSERT_FALSE(got.ok());
  // The reader's failure wraps the stream's net::kTimeout.
  EXPECT_TRUE(got.error().Is(net::kTimeout)) << got.error().Message();
  EXPECT_TRUE(got.error().Message().starts_with("websocket: failed to read header: "));

  char buf[16];
  Result<size_t> n = server->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  std::vector<ClientFrame> fr = ParseFrames(std::string_view(buf, *n));
  ASSERT_EQ(fr.size(), 1u);
  EXPECT_EQ(fr[0].opcode, kOpClose);
  // The close payload is code 1000 as two big-endian bytes.
  EXPECT_EQ(fr[0].payload, bytes({0x03, 0xE8}));
  ws->Destroy();
  Error err = ws->Ping();
  // After Destroy, further writes fail with net::kClosed.
  EXPECT_TRUE(err.Is(net::kClosed)) << err.Message();
}

TEST(CloseTest, ShutdownDrainsUntilTheServersCloseAndCloses) {
  auto [client, server] = net::StreamPair();
  server->SetDeadline(RealClock().Now() + seconds(10));
  Options o;
  o.closeTimeout = seconds(10);  // the server's close frame must end the drain, not this
  std::unique_ptr<WebSocket> ws = WebSocketPeer::Make(std::move(client), o);
  // Already waiting: a ping (gets no answer) and a text message (discarded).
  std::string queued = bytes({0x89, 1}) + "p" + bytes({0x81, 1}) + "t";
  // Written before Shutdown so both frames are already waiting when the drain begins.
  ASSERT_TRUE(server->Write(queued.data(), queued.size()).ok());

  std::thread peer([&] {
    char buf[64];
    Result<size_t> n = server->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    // The first thing the client sends is its close frame; the ping gets no pong.
    EXPECT_EQ(ParseFrames(std::string_view(buf, *n)).at(0).opcode, kOpClose);
    std::string close = bytes({0x88, 2, 0x03, 0xE8});
    ASSERT_TRUE(server->Write(close.data(), close.size()).ok());
    n = server->Read(buf, sizeof buf);
    // After the server's close frame the client closes the stream, so the next read sees EOF.
    EXPECT_TRUE(!n.ok() && n.error().Is(net::kEOF));  // nothing else, then the end
  });
  MonoTime start = RealClock().Now();
  WebSocketPeer::Shutdown(*ws, 1000);
  // Ending well under the 10 s closeTimeout shows the server's close frame ended the drain.
  EXPECT_LT(RealClock().Now() - start, seconds(5));
  peer.join();
}

// One reader and one writer at once; the reader records pongs while the
// writer pings and reads PongAge.
TEST(ConcurrencyTest, OneReaderAndOneWriter) {
  auto [client, server] = net::StreamPair();
  server->SetDeadline(RealClock().Now() + seconds(20));
  std::unique_ptr<WebSocket> ws = WebSocketPeer::Make(std::move(client));
  constexpr int kPings = 200;
  std::thread echo([&] {
    std::string pending;
    int pongs = 0;
    char buf[4096];
    while (pongs < kPings) {
      Result<size_t> n = server->Read(buf, sizeof buf);
      if (!n.ok()) return;
      pending.append(buf, *n);
      // Each client ping is 10 bytes: 2 header, 4 key and "ping". A partial ping waits in pending;
      // e.g. 25 bytes give 2 pongs and keep 5.
      size_t whole = pending.size() / 10 * 10;  // pings are 10 bytes each
      for (size_t i = 0; i < whole / 10; ++i, ++pongs) {
        std::string pong = bytes({0x8A, 4}) + "pong";
        if (!server->Write(pong.data(), pong.size()).ok()) return;
      }
      pending.erase(0, whole);
    }
    // The text frame after the last pong lets the reader's ReadMessage return.
    std::string text = bytes({0x81, 4}) + "done";
    (void)server->Write(text.data(), text.size());
  });
  // The reader absorbs all 200 pongs, updating PongAge, and returns only the final text.
  std::thread reader([&] { EXPECT_EQ(describe(ws->ReadMessage()), "text:done"); });
  for (int i = 0; i < kPings; ++i) {
    ASSERT_TRUE(ws->Ping().ok());
    EXPECT_GE(ws->PongAge(), Duration(0));
  }
  reader.join();
  echo.join();
  // Pongs kept arriving while the writer pinged, so the age stays under the 20 s deadline.
  EXPECT_LT(ws->PongAge(), seconds(20));
}

}  // namespace
}  // namespace velto::goodws
