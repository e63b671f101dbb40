// Signal: a one-shot event raised once and waited on by any number of threads.
// It is an eventfd written once and never drained, so its Fd() stays readable
// forever once raised and can sit in any poll() or Select().
#pragma once

#include <atomic>

#include "base/clock.h"

namespace velto::sync {

// Thread-safe: every method may be called from any thread at any time. Not
// copyable or movable (its descriptor is handed out); share it by reference or
// shared_ptr and keep it alive while anyone waits on it or polls Fd().
class Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Raises the signal. Idempotent; never blocks.
  void Raise();
  bool Raised() const;
  // Readable forever once raised. Owned by the Signal: do not read or close it.
  int Fd() const { return fd_; }

  // Blocks until raised.
  void Wait() const;
  // Blocks until raised or d has passed; true if raised.
  bool WaitFor(Duration d) const;
  // Blocks until raised or the monotonic time t; true if raised.
  bool WaitUntil(MonoTime t) const;

 private:
  const int fd_;  // static after construction
  std::atomic<bool> raised_{false};
};

}  // namespace velto::sync
