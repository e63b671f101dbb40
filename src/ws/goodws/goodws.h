// A minimal WebSocket client (RFC 6455) over TCP or TLS: Connect opens a
// connection with the HTTP/1.1 upgrade, and a WebSocket then exchanges text
// messages, pings, pongs and the close frame. No subprotocols, extensions,
// proxies or redirects. Nothing here logs: every failure is returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "net/stream.h"
#include "ws/goodws/buffered_reader.h"
#include "ws/goodws/frame.h"
#include "ws/goodws/http.h"

namespace velto::sync {
class Context;
}  // namespace velto::sync

namespace velto::goodws {

// "unexpected EOF": the stream ended inside a frame field or a response head.
// A stream that ends between frames gives net::kEOF instead.
extern const Error kErrUnexpectedEOF;

// Where and how dial connects.
struct DialTarget {
  std::string address;  // hostPort: "host:port", "[v6]:port"
  std::string host;     // host name or address, without brackets
  uint16_t port = 0;
  bool tls = false;
  std::string serverName;  // for TLS: the host name sent as SNI and verified
};

// Knobs for tests; the defaults are what the relay uses.
struct Options {
  // The pong clock: `opened`, `lastPong` and PongAge. RealClock() when null.
  // Transport deadlines always use the real monotonic clock.
  Clock* clock = nullptr;
  // Write time-out of Write, Ping and Pong, per frame.
  Duration writeTimeout = std::chrono::seconds(30);
  // Write time-out of Close and the read deadline it sets; also the grace a
  // handshake gets after its context is cancelled.
  Duration closeTimeout = std::chrono::seconds(1);
  // Fills a buffer with secure random bytes. net::RandomBytes when empty.
  std::function<Error(std::span<uint8_t>)> random;
  // Opens the transport. net::DialTCP / net::DialTLS when empty.
  std::function<Result<std::unique_ptr<net::Stream>>(const sync::Context&, const DialTarget&)>
      dialer;
};

class WebSocket;

struct ConnectResult {
  std::unique_ptr<WebSocket> conn;  // set only on success
  int status = 0;                   // HTTP status of the response; 0 when none was read
  Error err;
};

// Dials url ("ws", "wss", "http" or "https"; case does not matter), sends
// the upgrade request with headers added, checks the 101 answer and returns
// the open connection with status 101.
//
// The dial (TCP connect and TLS handshake) runs under a child of ctx that
// also ends after timeout; the handshake then runs under a transport deadline
// of now + timeout, which moves to now + 1 s if ctx is cancelled meanwhile.
// A call may therefore take up to about twice timeout.
//
// On failure no connection is returned, nothing stays open, and status is
// the response's status code when a response head was read (e.g. 403 with
// "websocket: unexpected status: 403"). If ctx is cancelled right after a
// successful handshake, the new connection is shut down with code 1000 and
// ctx's error is returned with status 101. No error text contains the URL's
// query. ctx must not be null. Blocks the calling thread.
ConnectResult Connect(const std::shared_ptr<sync::Context>& ctx, std::string_view url,
                      const Header& headers, Duration timeout, const Options& options = {});

// The opening handshake's expected Sec-WebSocket-Accept for key: base64 of
// SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").
std::string CreateAcceptKey(std::string_view key);

// One open connection, created by Connect and owned by its caller.
//
// Threads: at most one reader (ReadMessage) and one writer (Write, Ping,
// Pong, Close) at a time; one of each may run concurrently. PongAge and
// Destroy may be called from any thread. Nothing takes a lock.
//
// There is no state field: calls are never refused, and after Destroy they
// fail with the transport's errors. After any read or write error the stream
// position is undefined and the connection is fit only for Close and Destroy.
class WebSocket {
 public:
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  struct Received {
    std::string payload;  // the text message, or the ping's payload
    bool ping = false;    // true: the server sent a ping with this payload
  };

  // Blocks until the next text message or ping arrives. Pongs update the
  // pong clock; binary messages and frames with reserved opcodes are dropped;
  // fragments are joined. A close frame from the server returns net::kEOF
  // itself (compare with ==; a dropped connection gives an error that wraps
  // net::kEOF instead). Messages above 64 MiB fail with "websocket: message
  // too large (%d bytes)". Pings are not answered here: call Pong.
  Result<Received> ReadMessage();

  // Sends one text message in frames of at most 32,768 bytes, each with a
  // write time-out of 30 s. Fails with kErrWriteTooLarge, sending nothing,
  // when the message is above 64 MiB - 14 bytes.
  Error Write(std::string_view message);
  // Sends a ping with payload "ping".
  Error Ping();
  // Sends a pong with payload (normally a ping's payload).
  Error Pong(std::string_view payload);
  // Sends a close frame with code (write time-out 1 s), then sets the read
  // deadline to now + 1 s so that a blocked ReadMessage returns within a
  // second whether or not the server answers. Errors are ignored.
  void Close(uint16_t code);
  // Closes the transport; a blocked ReadMessage or write fails at once.
  // Errors are ignored.
  void Destroy();

  // Time since the last pong, or since the connection opened if none came.
  Duration PongAge() const;

  // The handshake's moment on the wall clock.
  WallTime OpenedWall() const { return openedWall_; }

 private:
  friend struct HandshakeAccess;
  friend struct WebSocketPeer;  // tests

  WebSocket(std::unique_ptr<net::Stream> conn, BufferedReader br, const Options& options);

  Error writeFrame(std::span<const uint8_t> payload, uint8_t opcode, bool fin, Duration timeout);
  Result<Frame> readFrame(uint64_t max);
  // Close, then read and discard until reading fails, then Destroy.
  void shutdown(uint16_t code);
  Error getRandomBytes(std::span<uint8_t> out) const;

  const Options options_;                    // static after construction
  Clock& clock_;                             // static after construction
  const std::unique_ptr<net::Stream> conn_;  // static after construction; thread-safe
  const MonoTime opened_;                    // static after construction
  const WallTime openedWall_;                // static after construction
  std::atomic<int64_t> lastPong_{0};         // ns after opened_; written by the reader
  BufferedReader br_;                        // owned by the reader
  FrameDecoder decoder_;                     // owned by the reader
  std::string fragment_;                     // owned by the reader
  uint8_t fragmentOp_ = 0;                   // owned by the reader
  std::vector<uint8_t> writeBuffer_;         // owned by the writer
};

// The address dial connects to for a URL's host and port: the port, or 443
// with TLS and 80 without when it is empty; "[host]:port" when host contains
// a ":" (IPv6), else "host:port".
std::string HostPort(std::string_view host, std::string_view port, bool tls);

}  // namespace velto::goodws
