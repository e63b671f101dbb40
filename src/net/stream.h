// Byte-stream connections with deadlines: the Stream interface shared by
// plain TCP, TLS and the in-process socket pair used by tests.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace velto::net {

// "EOF": the peer ended the stream in order.
extern const Error kEOF;
// "i/o timeout": a read or write deadline passed.
extern const Error kTimeout;
// "use of closed network connection": Close was called on this stream.
extern const Error kClosed;

// A byte stream.
//
// Threads: one reader thread (Read) and one writer thread (Write) may use a
// stream at the same time; two concurrent readers or two concurrent writers
// are not allowed. SetReadDeadline, SetWriteDeadline, SetDeadline and Close
// may be called from any thread at any time, and they wake a Read or Write
// that is already blocked so that it re-evaluates at once.
//
// Deadlines are absolute points on the monotonic clock. A deadline applies to
// the pending call and every later one until changed; one that has passed
// makes them fail with kTimeout at once, even when data is waiting. A timed-out Read can be
// retried after the deadline is moved or cleared; after a timed-out Write the
// stream's write side is undefined (part of the data may have gone out).
//
// kEOF, kTimeout and kClosed are returned as they are, not wrapped, so both
// `err == kTimeout` and `err.Is(kTimeout)` work.
//
// After Close, pending and later calls fail with kClosed. Close does not free
// anything a blocked call still uses: resources go with the object.
class Stream {
 public:
  virtual ~Stream();

  // Blocks until at least one byte is available and returns how many were
  // copied into buf (1..len). Fails with kEOF when the peer ended the stream,
  // kTimeout, kClosed, or another error. A len of 0 returns 0 at once.
  virtual Result<size_t> Read(void* buf, size_t len) = 0;
  // Writes all len bytes, or fails (kTimeout, kClosed or another error) having
  // written an unknown part of them. Never raises SIGPIPE.
  virtual Error Write(const void* data, size_t len) = 0;
  // Ends the stream: the peer sees an orderly end. Idempotent; always safe.
  virtual Error Close() = 0;
  // nullopt = no deadline.
  virtual void SetReadDeadline(std::optional<MonoTime> t) = 0;
  virtual void SetWriteDeadline(std::optional<MonoTime> t) = 0;
  // Both deadlines at once.
  void SetDeadline(std::optional<MonoTime> t);
};

// A connected pair over socketpair(AF_UNIX, SOCK_STREAM), with the same
// deadline and close behaviour as a TCP stream. For tests; aborts if the
// kernel refuses the sockets.
std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> StreamPair();

}  // namespace velto::net
