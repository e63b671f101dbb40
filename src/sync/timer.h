// Timer and Ticker: timerfd-backed, on the real monotonic clock, so Select()
// can wait on them beside queues and signals. Sleep() pauses a thread unless
// cancelled.
#pragma once

#include "base/clock.h"
#include "sync/signal.h"

namespace velto::sync {

// A one-shot timer: Fd() becomes readable d after construction or the last
// Reset(). The expiry is consumed by a Fire() case of Select() (or by reading
// the descriptor). Not thread-safe: one owner thread calls Reset/Stop and
// selects on it. Neither copyable nor movable.
class Timer {
 public:
  // A non-positive d makes the timer expire at once.
  explicit Timer(Duration d);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Re-arms the timer to expire d from now, discarding any pending expiry.
  void Reset(Duration d);
  // Disarms the timer and discards any pending expiry.
  void Stop();
  // Readable while an expiry is pending. Owned by the Timer.
  int Fd() const { return fd_; }

 private:
  const int fd_;  // static after construction
};

// A periodic ticker: Fd() becomes readable every period. Ticks that nobody
// consumes in time are coalesced into one (Select's Tick() case consumes all
// pending ticks at once). Same threading rules as Timer.
class Ticker {
 public:
  // A period below 1 ms is raised to 1 ms, so a mistaken 0 cannot spin.
  explicit Ticker(Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Stops ticking and discards any pending tick.
  void Stop();
  int Fd() const { return fd_; }

 private:
  const int fd_;  // static after construction
};

// Sleeps for d, or until *cancel is raised. Returns true if the whole
// duration passed, false if cancelled (also when already raised on entry).
bool Sleep(Duration d, const Signal* cancel = nullptr);

}  // namespace velto::sync
