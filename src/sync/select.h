// Select: wait for whichever of several sources is ready first, in one poll().
//
//   std::optional<Item> item;
//   switch (Select({Recv(queue, item), Tick(ticker), Done(ctx->Done())})) {
//     case 0: use(*item); break;
//     case 1: ping(); break;
//     case 2: return;
//   }
#pragma once

#include <poll.h>

#include <initializer_list>
#include <optional>
#include <span>

#include "base/clock.h"
#include "sync/queue.h"
#include "sync/signal.h"
#include "sync/timer.h"

namespace velto::sync {

// One source for Select(). Built only by the makers below; it refers to the
// source (and the output slot) by pointer, so they must outlive the Select().
struct Case {
  int fd = -1;  // polled for `events`; -1 is never ready
  short events = POLLIN;
  // Tries to take the case after poll() reported revents on fd; false when
  // another thread won the race and the case is no longer ready.
  bool (*take)(void* source, void* out, short revents) = nullptr;
  // Called around the wait (may be null): a Recv on a hand-over queue counts
  // itself as a waiting taker.
  void (*enter)(void* source) = nullptr;
  void (*leave)(void* source) = nullptr;
  void* source = nullptr;
  void* out = nullptr;
};

// Waits until one case can be taken and takes exactly one. When several are
// ready, any one of them may be taken (the starting point rotates, so none
// starves). Returns the index of the case taken, or -1 when timeout (if given)
// elapsed first; a timeout of 0 only looks. A case that polls ready but is
// gone when taken (another taker won) sends Select back to waiting.
int Select(std::initializer_list<Case> cases, std::optional<Duration> timeout = std::nullopt);
int Select(std::span<const Case> cases, std::optional<Duration> timeout = std::nullopt);

// Taken when an item could be taken from q; the item is moved into out.
template <typename T>
Case Recv(Queue<T>& q, std::optional<T>& out) {
  Case c;
  c.fd = q.Fd();
  c.take = [](void* source, void* out, short) {
    auto v = static_cast<Queue<T>*>(source)->TryTake();
    if (!v) return false;
    *static_cast<std::optional<T>*>(out) = std::move(v);
    return true;
  };
  if (q.Capacity() == 0) {
    c.enter = [](void* source) { detail::QueueAccess::AddTaker(*static_cast<Queue<T>*>(source)); };
    c.leave = [](void* source) {
      detail::QueueAccess::RemoveTaker(*static_cast<Queue<T>*>(source));
    };
  }
  c.source = &q;
  c.out = &out;
  return c;
}

// Taken once s is raised (the signal stays raised).
Case Done(const Signal& s);
// As Done(*s); a null s is never ready.
Case Done(const Signal* s);
// Taken when the ticker has ticked; consumes all pending ticks.
Case Tick(Ticker& t);
// Taken when the timer has expired; consumes the expiry.
Case Fire(Timer& t);
// Taken when fd is readable, or on hang-up or error (then a read reports it).
// Nothing is consumed.
Case Readable(int fd);
// Taken when fd is writable, or on hang-up or error. Nothing is consumed.
Case Writable(int fd);

}  // namespace velto::sync
