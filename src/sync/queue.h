// Queue<T>: a bounded first-in-first-out queue for handing values between
// threads, with non-blocking TryPut/TryTake, blocking Put/Take that can be
// cancelled by a Signal, and a descriptor that Select() can wait on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "sync/detail.h"
#include "sync/signal.h"

namespace velto::sync {

namespace detail {
struct QueueAccess;
}

// A bounded FIFO of T, safe for any number of producers and consumers.
//
// Storage is a ring preallocated at construction; puts and takes never
// allocate. Waiting goes through eventfds and poll(), so a blocked Put/Take can
// be cancelled by a Signal and a Select() can wait on several queues at once.
//
// Capacity 0 makes a hand-over queue: it holds no items of its own.
//  - Put offers the item and returns true only once a taker has taken it (or
//    false when cancel is raised first; the offered item is then discarded).
//    Offers from several putters are made one at a time.
//  - TryPut succeeds only when a taker is waiting right now (a blocking Take
//    or a Select with a Recv case on this queue) and nothing else is on offer.
//    Should that taker then leave without taking it (a Select that took
//    another case), the item stays on offer for the next taker; it is never
//    lost.
//  - TryTake takes an item that a putter is offering, if any.
//  - Size() is 1 while an item is on offer, otherwise 0.
//
// When an item (or room) is available at once, Put/Take complete even if
// cancel is already raised; cancel only ends a wait. (A hand-over Put always
// waits for its taker, so with cancel already raised it withdraws its offer
// at once unless a taker was quicker.)
//
// Thread-safety: all methods are thread-safe. Fd() is static after
// construction. The queue must outlive every call on it and every poll of its
// Fd(); it is neither copyable nor movable.
template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity)
      : cap_(capacity),
        slots_(std::max<size_t>(capacity, 1)),
        ring_(std::make_unique<std::optional<T>[]>(slots_)) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Puts v if there is room now (see above for capacity 0); never blocks.
  // On false, v is dropped.
  bool TryPut(T v) {
    std::lock_guard lock(mu_);
    if (!canTryPutLocked()) return false;
    pushLocked(std::move(v));
    syncLocked();
    return true;
  }

  // Takes the oldest item if there is one; never blocks.
  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    return popLocked();
  }

  // Puts v, waiting for room (capacity 0: for a taker to take it). Returns
  // false, dropping v, if *cancel is raised before that.
  bool Put(T v, const Signal* cancel = nullptr) {
    std::unique_lock lock(mu_);
    while (!hasRoomLocked()) {
      if (raised(cancel)) return false;
      lock.unlock();
      detail::WaitReadable(room_.Fd(), cancelFd(cancel), std::nullopt);
      lock.lock();
    }
    pushLocked(std::move(v));
    if (cap_ > 0) {
      syncLocked();
      return true;
    }
    // Hand-over: this putter owns the offer until a taker sets taken_.
    offerOwned_ = true;
    syncLocked();
    while (!taken_) {
      if (raised(cancel)) {
        ring_[head_].reset();
        count_ = 0;
        offerOwned_ = false;
        syncLocked();
        return false;
      }
      lock.unlock();
      detail::WaitReadable(ack_.Fd(), cancelFd(cancel), std::nullopt);
      lock.lock();
    }
    taken_ = false;
    offerOwned_ = false;
    syncLocked();
    return true;
  }

  // Takes the oldest item, waiting for one. Returns nullopt if *cancel is
  // raised before an item arrives.
  std::optional<T> Take(const Signal* cancel = nullptr) {
    std::unique_lock lock(mu_);
    if (auto v = popLocked()) return v;
    if (raised(cancel)) return std::nullopt;
    ++takers_;
    for (;;) {
      lock.unlock();
      detail::WaitReadable(ready_.Fd(), cancelFd(cancel), std::nullopt);
      lock.lock();
      // An item on offer wins over cancellation, so that a TryPut made for
      // this waiting taker is never left behind.
      if (auto v = popLocked()) {
        --takers_;
        return v;
      }
      if (raised(cancel)) {
        --takers_;
        return std::nullopt;
      }
    }
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  size_t Capacity() const { return cap_; }

  // Readable while TryTake would succeed. Owned by the queue: poll it only.
  int Fd() const { return ready_.Fd(); }

 private:
  friend struct detail::QueueAccess;

  static bool raised(const Signal* s) { return s != nullptr && s->Raised(); }
  static int cancelFd(const Signal* s) { return s != nullptr ? s->Fd() : -1; }

  // Room for a blocking Put: a free slot, or for capacity 0 no offer pending
  // and no taken offer awaiting its putter.
  bool hasRoomLocked() const { return cap_ > 0 ? count_ < cap_ : count_ == 0 && !taken_; }
  bool canTryPutLocked() const { return hasRoomLocked() && (cap_ > 0 || takers_ > 0); }

  void pushLocked(T v) {
    ring_[(head_ + count_) % slots_].emplace(std::move(v));
    ++count_;
  }

  std::optional<T> popLocked() {
    if (count_ == 0) return std::nullopt;
    std::optional<T> v = std::move(ring_[head_]);
    ring_[head_].reset();
    head_ = (head_ + 1) % slots_;
    --count_;
    if (cap_ == 0 && offerOwned_) taken_ = true;
    syncLocked();
    return v;
  }

  void syncLocked() {
    ready_.Set(count_ > 0);
    room_.Set(hasRoomLocked());
    if (cap_ == 0) ack_.Set(taken_);
  }

  const size_t cap_;    // static after construction
  const size_t slots_;  // static after construction: max(cap_, 1)
  mutable std::mutex mu_;
  std::unique_ptr<std::optional<T>[]> ring_;  // guarded by mu_ (the array itself is static)
  size_t head_ = 0;                           // guarded by mu_
  size_t count_ = 0;                          // guarded by mu_
  size_t takers_ = 0;        // guarded by mu_: takers waiting (counted for capacity 0)
  bool offerOwned_ = false;  // guarded by mu_: capacity 0, the offer belongs to a blocked Put
  bool taken_ = false;     // guarded by mu_: capacity 0, that offer was taken, putter not back yet
  detail::LevelFd ready_;  // guarded by mu_: readable iff count_ > 0
  detail::LevelFd room_;   // guarded by mu_: readable iff hasRoomLocked()
  detail::LevelFd ack_;    // guarded by mu_: readable iff taken_ (capacity 0 only)
};

namespace detail {
// Lets Select() count itself as a waiting taker of a hand-over queue.
struct QueueAccess {
  template <typename T>
  static void AddTaker(Queue<T>& q) {
    std::lock_guard lock(q.mu_);
    ++q.takers_;
  }
  template <typename T>
  static void RemoveTaker(Queue<T>& q) {
    std::lock_guard lock(q.mu_);
    --q.takers_;
  }
};
}  // namespace detail

}  // namespace velto::sync
