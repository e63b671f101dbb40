// Internal to net: the deadline, close and wake-up machinery shared by every
// stream built on a non-blocking socket descriptor.
#pragma once

#include <poll.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "net/stream.h"

namespace velto::sync {
class Context;
}  // namespace velto::sync

namespace velto::net::internal {

enum class Dir { kRead = 0, kWrite = 1 };

// Owns a non-blocking socket and two "kick" eventfds, one per direction.
//
// A blocked operation polls the socket together with its direction's kick,
// with the poll time-out taken from that direction's deadline. Changing a
// deadline writes the kick of its direction and Close writes both, so a
// blocked reader or writer wakes at once and re-evaluates. One kick per
// direction lets the reader and the writer each drain their own without
// stealing the other's wake-up.
//
// Close marks the core closed and shuts the socket down (the peer sees an
// orderly end) but keeps the descriptor open: a thread may still be inside
// poll() or recv() on it. The descriptors are closed by the destructor.
class SocketCore {
 public:
  // Takes ownership of fd, which must be non-blocking.
  explicit SocketCore(int fd);
  ~SocketCore();
  SocketCore(const SocketCore&) = delete;
  SocketCore& operator=(const SocketCore&) = delete;

  int fd() const { return fd_; }

  // kClosed when closed, kTimeout when dir's deadline has passed, else ok.
  Error Check(Dir dir) const;
  // Blocks until the socket reports any of events (POLLIN/POLLOUT; errors and
  // hang-ups count as ready), or fails with kClosed or kTimeout as Check does.
  // Only one thread may wait per direction.
  Error Wait(Dir dir, short events);

  void SetDeadline(Dir dir, std::optional<MonoTime> t);
  // MarkClosed, then Shutdown. Idempotent. Returns true on the first call.
  bool Close();
  // The two halves of Close, for a stream that must say goodbye on the wire
  // in between: from MarkClosed on, Check and Wait report kClosed; Shutdown
  // shuts the socket down and wakes both directions. MarkClosed returns true
  // on the first call.
  bool MarkClosed();
  void Shutdown();
  bool Closed() const;

 private:
  void kick(Dir dir);

  const int fd_;       // static after construction; closed in the destructor
  const int kick_[2];  // eventfds indexed by Dir; static after construction
  mutable std::mutex mu_;
  std::optional<MonoTime> deadline_[2];  // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
};

// Waits until fd reports any of events, ctx is cancelled or its deadline
// passes, or the optional limit passes. Returns ok when fd is ready, ctx's
// error (kDeadlineExceeded if its deadline passed before it was marked
// cancelled), or kTimeout when limit passed first.
Error WaitWithContext(int fd, short events, const sync::Context& ctx,
                      std::optional<MonoTime> limit = std::nullopt);

// Prints "velto net: <what>: <strerror(errno)>" and aborts; for descriptors
// the kernel refuses, without which nothing could wait.
[[noreturn]] void Fatal(const char* what);
// True when t is set and has passed.
bool Passed(std::optional<MonoTime> t);
// The time left until t as a ppoll time-out in *ts (zero once passed), or
// nullptr for no limit.
const timespec* TimeoutUntil(std::optional<MonoTime> t, timespec* ts);

// DialTCP without the stream: the connected non-blocking socket (owned by
// the caller) or DialTCP's error.
Result<int> DialFd(const sync::Context& ctx, std::string_view host, uint16_t port);

// A TCP or Unix stream over a connected non-blocking socket (owned).
std::unique_ptr<Stream> NewSocketStream(int fd);

}  // namespace velto::net::internal
