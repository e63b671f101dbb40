// Low-level helpers shared by the sync primitives: eventfds that mirror a
// condition, and poll() waits that survive EINTR. Not for use outside sync.
#pragma once

#include <poll.h>

#include <cstddef>
#include <optional>

#include "base/clock.h"

namespace velto::sync::detail {

// Prints "velto sync: <what>: <strerror(err)>" and aborts. Used when the
// kernel refuses a file descriptor, which leaves the process unable to wait.
[[noreturn]] void Fatal(const char* what, int err);

// A new non-blocking, close-on-exec eventfd with counter 0. Aborts on failure.
int NewEventFd();

// An eventfd whose readability mirrors a boolean condition: readable exactly
// while the last Set() was true. Not thread-safe: the owner serialises Set()
// (queues call it under their mutex). Fd() is static after construction.
class LevelFd {
 public:
  LevelFd();
  ~LevelFd();
  LevelFd(const LevelFd&) = delete;
  LevelFd& operator=(const LevelFd&) = delete;

  void Set(bool on);
  int Fd() const { return fd_; }

 private:
  const int fd_;
  bool on_ = false;  // owned by whoever serialises Set()
};

// The monotonic time d from now, saturating instead of overflowing, so that
// Duration::max() can stand for "no time-out".
MonoTime DeadlineAfter(Duration d);

// poll()s fds until one is ready or the deadline (if any) passes. Returns the
// number of ready entries, 0 on time-out. EINTR is retried with the remaining
// time.
int PollUntil(pollfd* fds, size_t n, std::optional<MonoTime> deadline);

// Waits until fd a or fd b is readable (either may be -1, meaning none) or
// until the deadline passes. Returns true when one is readable, false on
// time-out. EINTR is retried with the remaining time.
bool WaitReadable(int a, int b, std::optional<MonoTime> deadline);

}  // namespace velto::sync::detail
