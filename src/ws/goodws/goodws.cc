/*
 * Connect dials the URL's host under a child context with a timeout, then runs the HTTP upgrade
 * through HandshakeAccess, which writes the request, feeds response bytes from a BufferedReader
 * into a ResponseHeadParser until the head ends, and checks the 101 status and the accept key
 * before building the WebSocket. The parser consumes exactly the head's bytes, and that reader is
 * then passed on to the WebSocket for frame reading. Each outgoing frame is masked with a fresh
 * random key in a reused write buffer. Reads go through readFrame, which drives a FrameDecoder,
 * and ReadMessage joins fragments and sorts out control frames. The pong time is an atomic count
 * stored by the reader and read by PongAge from any thread.
 */
#include "ws/goodws/goodws.h"

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "net/crypto.h"
#include "net/dial.h"
#include "net/url.h"
#include "sync/context.h"

namespace velto::goodws {

const Error kErrUnexpectedEOF = Error::New("unexpected EOF");

namespace {

// RFC 6455, section 1.3.
constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// A view over the string's own bytes, with no copy, so it is valid only while s's storage lives;
// string literals such as "ping" always qualify.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Transport deadlines are points on the real monotonic clock.
MonoTime deadlineIn(Duration d) { return RealClock().Now() + d; }

// Builds a quoted form of s through log::AppendQuoted, for use inside error texts.
std::string quoted(std::string_view s) {
  std::string out;
  log::AppendQuoted(out, s);
  return out;
}

// The error of a read that failed inside a field: an end of stream after
// some of the field's bytes is an unexpected end.
Error readFailure(std::string_view message, const Error& cause, bool insideField) {
  // Only an end of stream that arrives partway through a field becomes kErrUnexpectedEOF; at a
  // field boundary the cause is wrapped unchanged, so callers can still find net::kEOF in it.
  if (insideField && cause.Is(net::kEOF)) return Error::Wrap(message, kErrUnexpectedEOF);
  return Error::Wrap(message, cause);
}

Result<std::unique_ptr<net::Stream>> defaultDialer(const sync::Context& ctx,
                                                   const DialTarget& target) {
  // Used when Options::dialer is empty; TLS dials pass the URL host as the server name.
  if (target.tls) return net::DialTLS(ctx, target.host, target.port, target.serverName);
  return net::DialTCP(ctx, target.host, target.port);
}

Result<std::unique_ptr<net::Stream>> dial(const sync::Context& ctx, std::string_view url,
                                          const Options& options) {
  Result<net::URL> u = net::ParseURL(url);
  if (!u) return Error::Wrap("websocket: invalid URL", u.error());
  bool tls;
  std::string_view scheme = u->scheme;
  // The http and https schemes select the same transports as ws and wss.
  if (scheme == "ws" || scheme == "http") {
    tls = false;
  } else if (scheme == "wss" || scheme == "https") {
    tls = true;
  } else {
    return Error::New("websocket: unsupported scheme " + quoted(scheme));
  }
  if (u->host.empty()) {
    // The query is cut from the quoted URL so that it never appears in an error; with no '?', find
    // returns npos and the whole URL is kept.
    return Error::New("websocket: missing host in URL " + quoted(url.substr(0, url.find('?'))));
  }
  DialTarget target;
  // The address is built before the port is checked, so the invalid-port error can name it;
  // HostPort supplies 443 or 80 only when the port is empty.
  target.address = HostPort(u->host, u->port, tls);
  target.host = u->host;
  target.tls = tls;
  target.serverName = u->host;
  std::string_view failure = tls ? "websocket: tls dial failed" : "websocket: dial failed";
  if (u->port.empty()) {
    target.port = tls ? 443 : 80;
  } else if (std::optional<uint16_t> port = u->PortNumber(); port && *port != 0) {
    target.port = *port;
  } else {
    return Error::Wrap(failure, Error::New("dial tcp " + target.address + ": invalid port"));
  }
  const auto& dialer = options.dialer ? options.dialer : defaultDialer;
  Result<std::unique_ptr<net::Stream>> conn = dialer(ctx, target);
  if (!conn) return Error::Wrap(failure, conn.error());
  return conn;
}

}  // namespace

std::string HostPort(std::string_view host, std::string_view port, bool tls) {
  if (port.empty()) port = tls ? "443" : "80";
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

std::string CreateAcceptKey(std::string_view key) {
  std::string text(key);
  text.append(kAcceptGUID);
  return net::Base64(net::Sha1(text));
}

// Builds connections; the only code that may call WebSocket's constructor
// besides tests.
struct HandshakeAccess {
  // Mirrors ConnectResult; status stays 0 unless a response head was read.
  struct Outcome {
    std::unique_ptr<WebSocket> ws;
    int status = 0;
    Error err;
  };

  // On success moves conn into the new WebSocket; on failure leaves it with
  // the caller, who closes it.
  static Outcome handshake(std::unique_ptr<net::Stream>& conn, std::string_view url,
                           const Header& headers, const Options& options) {
    // Sixteen random bytes give a 24-character base64 key, which the server's Sec-WebSocket-Accept
    // must be derived from.
    uint8_t raw[16];
    if (Error err = randomBytes(options, raw)) {
      return {nullptr, 0, Error::Wrap("websocket: failed to generate key", err)};
    }
    const std::string key = net::Base64(std::span<const uint8_t>(raw));

    Result<std::string> request = buildRequest(url, key, headers);
    if (!request)
      return {nullptr, 0, Error::Wrap("websocket: request creation failed", request.error())};
    if (Error err = conn->Write(request->data(), request->size())) {
      return {nullptr, 0, Error::Wrap("websocket: failed writing request", err)};
    }

    BufferedReader br(conn.get());
    ResponseHeadParser parser;
    // Each pass buffers more bytes and feeds them all; Feed stops at the blank line, so bytes
    // after the head stay buffered. Started tells readFailure whether the stream ended partway
    // through a response.
    while (!parser.Done()) {
      Error err = br.Fill();
      if (err) {
        return {nullptr, 0,
                readFailure("websocket: failed reading response", err, parser.Started())};
      }
      Result<size_t> used = parser.Feed(br.Buffered());
      if (!used)
        return {nullptr, 0, Error::Wrap("websocket: failed reading response", used.error())};
      br.Consume(*used);
    }
    const ResponseHead& head = parser.Head();
    // The status is checked before the accept key, so a refusal such as 403 is reported together
    // with its code.
    if (head.status != 101) {
      return {nullptr, head.status,
              Error::New("websocket: unexpected status: " + std::to_string(head.status))};
    }
    std::string_view accept = FirstValue(head.headers, "Sec-WebSocket-Accept");
    if (accept.empty()) {
      return {nullptr, head.status, Error::New("websocket: missing Sec-WebSocket-Accept")};
    }
    // The expected value is computed from the key sent above.
    if (accept != CreateAcceptKey(key)) {
      return {nullptr, head.status, Error::New("websocket: invalid Sec-WebSocket-Accept key")};
    }
    // Clears the handshake deadline set in Connect; later writes and Close set their own
    // deadlines.
    conn->SetDeadline(std::nullopt);
    // conn is moved only here; every earlier return leaves it with Connect, which closes it.
    std::unique_ptr<WebSocket> ws(new WebSocket(std::move(conn), br, options));
    return {std::move(ws), head.status, {}};
  }

  static void shutdown(WebSocket& ws, uint16_t code) { ws.shutdown(code); }

  // options.random lets tests replace the random source for both the handshake key and the frame
  // masks.
  static Error randomBytes(const Options& options, std::span<uint8_t> out) {
    Error err = options.random ? options.random(out) : net::RandomBytes(out);
    if (err) return Error::Wrap("websocket: failed to generate random bytes", err);
    return {};
  }

  static Result<std::string> buildRequest(std::string_view url, const std::string& key,
                                          const Header& extra) {
    Result<net::URL> u = net::ParseURL(url);
    if (!u) return u.error();
    std::string target = u->path.empty() ? "/" : u->path;
    if (!u->rawQuery.empty()) target.append("?").append(u->rawQuery);
    Header headers;
    headers["Upgrade"] = {"websocket"};
    headers["Connection"] = {"Upgrade"};
    headers["Sec-WebSocket-Key"] = {key};
    headers["Sec-WebSocket-Version"] = {"13"};
    // Caller headers are appended to the four required ones rather than replacing them, so a
    // caller "Upgrade" adds a second value.
    for (const auto& [name, values] : extra) {
      auto& into = headers[name];
      into.insert(into.end(), values.begin(), values.end());
    }
    return BuildGetRequest(target, u->HostPort(), headers);
  }
};

ConnectResult Connect(const std::shared_ptr<sync::Context>& ctx, std::string_view url,
                      const Header& headers, Duration timeout, const Options& options) {
  // The child's timeout bounds only the dial; cancelling it afterwards leaves ctx itself
  // untouched.
  std::shared_ptr<sync::Context> dialCtx = sync::Context::WithTimeout(ctx, timeout);
  Result<std::unique_ptr<net::Stream>> dialed = dial(*dialCtx, url, options);
  dialCtx->Cancel();
  if (!dialed) return {nullptr, 0, dialed.error()};
  std::unique_ptr<net::Stream> conn = std::move(*dialed);

  // The handshake gets its own deadline, since it no longer runs under dialCtx.
  conn->SetDeadline(deadlineIn(timeout));
  // A cancellation during the handshake makes the pending read or write fail
  // shortly after. The stream outlives the callback: Unregister below waits
  // for a running callback before anything is closed or freed.
  net::Stream* stream = conn.get();
  const Duration grace = options.closeTimeout;
  // The callback only moves the deadline, so the blocked read or write ends on its own within
  // closeTimeout; Unregister must run before conn can be closed or moved into the WebSocket.
  sync::Context::CallbackId id =
      ctx->AfterCancel([stream, grace] { stream->SetDeadline(deadlineIn(grace)); });
  HandshakeAccess::Outcome out = HandshakeAccess::handshake(conn, url, headers, options);
  ctx->Unregister(id);

  // On failure conn is still owned here and is closed before returning.
  if (out.err) {
    (void)conn->Close();
    return {nullptr, out.status, out.err};
  }
  // If ctx was cancelled but the handshake still finished, the new connection is closed with code
  // 1000, drained and destroyed, and ctx's error is returned with the 101 status.
  if (Error err = ctx->Err()) {
    HandshakeAccess::shutdown(*out.ws, 1000);
    return {nullptr, out.status, err};
  }
  return {std::move(out.ws), out.status, {}};
}

// opened_ is read when the object is built, so PongAge counts from the end of the handshake.
WebSocket::WebSocket(std::unique_ptr<net::Stream> conn, BufferedReader br, const Options& options)
    : options_(options),
      clock_(options.clock ? *options.clock : RealClock()),
      conn_(std::move(conn)),
      opened_(clock_.Now()),
      openedWall_(clock_.WallNow()),
      br_(br) {}

WebSocket::~WebSocket() = default;

Error WebSocket::getRandomBytes(std::span<uint8_t> out) const {
  return HandshakeAccess::randomBytes(options_, out);
}

Error WebSocket::writeFrame(std::span<const uint8_t> payload, uint8_t opcode, bool fin,
                            Duration timeout) {
  // For a 32,768-byte piece the buffer needs 32,782 bytes. The size check runs before any
  // allocation, and the buffer only grows, so it is reused across frames.
  const size_t need = payload.size() + kMaxFrameHeader;
  if (payload.size() > kMessageSizeLimit - kMaxFrameHeader) return kErrWriteTooLarge;
  if (writeBuffer_.size() < need) writeBuffer_ = std::vector<uint8_t>(need);
  MaskKey key;
  // Every frame gets a fresh mask key.
  if (Error err = getRandomBytes(key)) {
    return Error::Wrap("websocket: failed to generate mask", err);
  }
  size_t n = EncodeFrame(writeBuffer_, payload, opcode, fin, key);
  conn_->SetWriteDeadline(deadlineIn(timeout));
  if (Error err = conn_->Write(writeBuffer_.data(), n)) {
    return Error::Wrap("websocket: write failed", err);
  }
  return {};
}

Error WebSocket::Write(std::string_view message) {
  // The whole message is checked before the first frame, so an oversized message sends nothing. A
  // 70,000-byte message goes out as a text frame of 32,768 bytes, a continuation of 32,768 bytes
  // and a final continuation of 4,464 bytes. An empty message still sends one empty final text
  // frame, because of the do-while.
  if (message.size() > kMessageSizeLimit - kMaxFrameHeader) return kErrWriteTooLarge;
  std::span<const uint8_t> rest = bytesOf(message);
  uint8_t opcode = kOpText;
  do {
    size_t n = std::min(rest.size(), kWritePieceSize);
    bool last = n == rest.size();
    if (Error err = writeFrame(rest.first(n), opcode, last, options_.writeTimeout)) return err;
    rest = rest.subspan(n);
    opcode = kOpContinuation;
  } while (!rest.empty());
  return {};
}

Error WebSocket::Ping() {
  return writeFrame(bytesOf("ping"), kOpPing, true, options_.writeTimeout);
}

Error WebSocket::Pong(std::string_view payload) {
  return writeFrame(bytesOf(payload), kOpPong, true, options_.writeTimeout);
}

void WebSocket::Close(uint16_t code) {
  // The code goes big-endian into two bytes: 1000 becomes 0x03 0xE8.
  const uint8_t body[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  (void)writeFrame(body, kOpClose, true, options_.closeTimeout);
  // The read deadline is set even if the write failed, so a blocked reader still returns.
  conn_->SetReadDeadline(deadlineIn(options_.closeTimeout));
}

void WebSocket::shutdown(uint16_t code) {
  Close(code);
  // The loop ends on the server's close frame (kEOF), on the read deadline set by Close, or on any
  // other read error.
  while (ReadMessage().ok()) {
  }
  Destroy();
}

void WebSocket::Destroy() { (void)conn_->Close(); }

Duration WebSocket::PongAge() const {
  // Loaded before the clock is read, so a pong stored meanwhile cannot make
  // the age negative.
  const Duration last(lastPong_.load(std::memory_order_relaxed));
  // Before any pong, lastPong_ is 0, so the age equals the time since opening.
  return (clock_.Now() - opened_) - last;
}

Result<Frame> WebSocket::readFrame(uint64_t max) {
  // Each frame starts from a clean decoder, dropping any partial state left by an earlier failure.
  decoder_.Reset();
  for (;;) {
    std::span<const uint8_t> held = br_.Buffered();
    if (!held.empty()) {
      // Feed stops at the end of the frame, so any bytes of the next frame stay buffered.
      Result<size_t> used = decoder_.Feed(held, max);
      if (!used) return used.error();
      br_.Consume(*used);
      if (decoder_.Done()) return decoder_.Take();
      continue;
    }
    // A large payload is read straight into its buffer.
    std::span<uint8_t> room = decoder_.PayloadRoom();
    // Only when the buffer is empty and the remaining payload is at least a buffer's size does the
    // read go straight into the frame, skipping a copy.
    if (room.size() >= BufferedReader::kSize) {
      Result<size_t> n = br_.ReadDirect(room);
      if (!n) return readFailure(decoder_.FieldMessage(), n.error(), decoder_.InsideField());
      decoder_.CommitPayload(*n);
      if (decoder_.Done()) return decoder_.Take();
      continue;
    }
    if (Error err = br_.Fill()) {
      return readFailure(decoder_.FieldMessage(), err, decoder_.InsideField());
    }
  }
}

Result<WebSocket::Received> WebSocket::ReadMessage() {
  for (;;) {
    // The limit shrinks by what earlier fragments already hold, so a message stays within 64 MiB
    // in total; with 60 MiB held, the next frame may declare at most 4 MiB.
    Result<Frame> f = readFrame(kMessageSizeLimit - fragment_.size());
    if (!f) return f.error();
    switch (f->opcode) {
      case kOpClose:
        // kEOF itself is returned, not wrapped, so callers can tell a close frame from a dropped
        // stream.
        return net::kEOF;
      case kOpPing:
        return Received{std::move(f->payload), true};
      case kOpPong:
        lastPong_.store((clock_.Now() - opened_).count(), std::memory_order_relaxed);
        continue;
      case kOpText:
      case kOpBinary:
        // A new text or binary frame replaces any unfinished message.
        fragmentOp_ = f->opcode;
        fragment_ = std::move(f->payload);
        break;
      case kOpContinuation:
        // A continuation frame with no message in progress is dropped.
        if (fragmentOp_ == 0) continue;
        fragment_.append(f->payload);
        break;
      default:
        continue;  // reserved opcodes
    }
    if (!f->fin) continue;
    // The fragment state is reset before returning; assembled binary messages are discarded here.
    std::string message = std::move(fragment_);
    uint8_t op = fragmentOp_;
    fragment_.clear();
    fragmentOp_ = 0;
    if (op == kOpText) return Received{std::move(message), false};
  }
}

}  // namespace velto::goodws
