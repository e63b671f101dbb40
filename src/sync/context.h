// Context: a cancellation scope, cancelled at most once with an error. It
// offers a done Signal, derives children (also with a time-out) and runs
// one-shot callbacks when cancelled.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "sync/signal.h"

namespace velto::sync {

// The error of a context cancelled with Cancel() and no error of its own.
extern const Error kCanceled;  // "context canceled"
// The error of a context whose time-out elapsed.
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

// Contexts are shared: create them with Background/WithCancel/WithTimeout and
// pass the shared_ptr around. All methods are thread-safe.
//
// A child holds its parent alive and is cancelled (with the parent's error)
// when the parent is; cancelling a child leaves the parent alone. Dropping the
// last reference to an uncancelled child detaches it from its parent. Time-outs
// are measured on the real monotonic clock by one shared background thread,
// which also runs the callbacks of contexts whose time-out elapses — so
// callbacks must be short and must not block.
class Context : public std::enable_shared_from_this<Context> {
  struct Private {};

 public:
  using CallbackId = uint64_t;

  // The root context: never cancelled, no deadline. Lives for the process.
  static std::shared_ptr<Context> Background();
  // A child of parent (nullptr means Background()).
  static std::shared_ptr<Context> WithCancel(std::shared_ptr<Context> parent);
  // A child of parent that is also cancelled with kDeadlineExceeded once d has
  // passed (at once when d <= 0). Its Deadline() is the earlier of its own and
  // its parent's.
  static std::shared_ptr<Context> WithTimeout(std::shared_ptr<Context> parent, Duration d);

  Context(Private, std::shared_ptr<Context> parent, std::optional<MonoTime> deadline,
          uint64_t deadlineKey, bool cancellable);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels with err (kCanceled when err is empty). Only the first call has an
  // effect: it records err, raises Done(), then runs the registered callbacks
  // (children included) on the calling thread, in registration order, before
  // returning. Later calls, and any call on Background(), do nothing.
  void Cancel(Error err = kCanceled);
  // Empty until cancelled, then the cancellation error.
  Error Err() const;
  // Raised when cancelled.
  const Signal& Done() const { return done_; }
  std::optional<MonoTime> Deadline() const { return deadline_; }

  // Registers fn to run once at cancellation, on the cancelling thread; if the
  // context is already cancelled, fn runs at once on the caller's thread before
  // AfterCancel returns. fn must not throw.
  CallbackId AfterCancel(std::function<void()> fn);
  // Removes a registered callback. Returns true if this prevented its run.
  // Returns false if it has run, is running or was never registered; if it is
  // running on another thread, waits until it has finished first (so the
  // caller may then free what it uses). Called from inside the callback
  // itself, returns false without waiting.
  bool Unregister(CallbackId id);

 private:
  // Registers the callback that cancels this context with its parent.
  void attachToParent();

  const std::shared_ptr<Context> parent_;   // static after construction
  const std::optional<MonoTime> deadline_;  // static after construction
  const uint64_t deadlineKey_;              // static after construction: our time-out entry, or 0
  const bool cancellable_;                  // static after construction: false for Background
  // Written once by the creating thread before the context is shared; read by
  // the destructor only.
  CallbackId parentCallback_ = 0;
  Signal done_;

  mutable std::mutex mu_;
  std::condition_variable callbackDone_;  // notified under mu_ when running_ clears
  Error err_;                             // guarded by mu_
  CallbackId nextId_ = 1;                 // guarded by mu_
  std::map<CallbackId, std::function<void()>> callbacks_;  // guarded by mu_
  CallbackId running_ = 0;         // guarded by mu_: callback being run, or 0
  std::thread::id runningThread_;  // guarded by mu_: the thread running it
};

}  // namespace velto::sync
