#include "sync/context.h"

#include <map>
#include <utility>
#include <vector>

#include "sync/detail.h"

namespace velto::sync {

const Error kCanceled = Error::New("context canceled");
const Error kDeadlineExceeded = Error::New("context deadline exceeded");

// Cancels contexts whose time-out elapsed, from one background thread that
// sleeps until the earliest deadline. Started on first use and never stopped
// (it outlives static destruction on purpose, like the process-wide
// Background() context).
class DeadlineService {
 public:
  static DeadlineService& Get() {
    static DeadlineService* service = new DeadlineService();
    return *service;
  }

  uint64_t NewKey() {
    std::lock_guard lock(mu_);
    return nextKey_++;
  }

  // Schedules ctx to be cancelled at `at`, under a key from NewKey().
  void Add(MonoTime at, uint64_t key, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    bool earliest = entries_.empty() || at < entries_.begin()->first.first;
    entries_.emplace(std::make_pair(at, key), std::move(ctx));
    if (earliest) kick_.Set(true);
  }

  void Remove(MonoTime at, uint64_t key) {
    std::lock_guard lock(mu_);
    entries_.erase({at, key});
  }

 private:
  DeadlineService() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    // A copy that is never destroyed (same identity as kDeadlineExceeded), as
    // this thread may still run while static objects are destroyed at exit.
    static const Error* const deadlineExceeded = new Error(kDeadlineExceeded);
    std::vector<std::weak_ptr<Context>> due;
    for (;;) {
      std::optional<MonoTime> next;
      {
        std::lock_guard lock(mu_);
        kick_.Set(false);
        auto now = std::chrono::steady_clock::now();
        while (!entries_.empty() && entries_.begin()->first.first <= now) {
          due.push_back(std::move(entries_.begin()->second));
          entries_.erase(entries_.begin());
        }
        if (!entries_.empty()) next = entries_.begin()->first.first;
      }
      // Cancel without the lock: callbacks may create or drop contexts.
      for (auto& weak : due) {
        if (auto ctx = weak.lock()) ctx->Cancel(*deadlineExceeded);
      }
      due.clear();
      detail::WaitReadable(kick_.Fd(), -1, next);
    }
  }

  std::mutex mu_;
  uint64_t nextKey_ = 1;  // guarded by mu_
  // guarded by mu_: (deadline, key) → context, earliest first
  std::map<std::pair<MonoTime, uint64_t>, std::weak_ptr<Context>> entries_;
  detail::LevelFd kick_;  // guarded by mu_: readable when an earlier deadline arrived
};

Context::Context(Private, std::shared_ptr<Context> parent, std::optional<MonoTime> deadline,
                 uint64_t deadlineKey, bool cancellable)
    : parent_(std::move(parent)),
      deadline_(deadline),
      deadlineKey_(deadlineKey),
      cancellable_(cancellable) {}

Context::~Context() {
  if (parent_ != nullptr && parentCallback_ != 0) parent_->Unregister(parentCallback_);
  if (deadlineKey_ != 0) DeadlineService::Get().Remove(*deadline_, deadlineKey_);
}

std::shared_ptr<Context> Context::Background() {
  // Never destroyed, so it stays usable during static destruction.
  static auto* background = new std::shared_ptr<Context>(
      std::make_shared<Context>(Private{}, nullptr, std::nullopt, 0, false));
  return *background;
}

std::shared_ptr<Context> Context::WithCancel(std::shared_ptr<Context> parent) {
  if (parent == nullptr) parent = Background();
  auto deadline = parent->deadline_;
  auto ctx = std::make_shared<Context>(Private{}, std::move(parent), deadline, 0, true);
  ctx->attachToParent();
  return ctx;
}

void Context::attachToParent() {
  if (!parent_->cancellable_) return;
  std::weak_ptr<Context> weak = weak_from_this();
  parentCallback_ = parent_->AfterCancel([weak] {
    if (auto child = weak.lock()) child->Cancel(child->parent_->Err());
  });
}

std::shared_ptr<Context> Context::WithTimeout(std::shared_ptr<Context> parent, Duration d) {
  if (parent == nullptr) parent = Background();
  const MonoTime at = detail::DeadlineAfter(d);
  // A parent that ends first decides; this child needs no timer of its own.
  if (parent->deadline_ && *parent->deadline_ <= at) return WithCancel(std::move(parent));

  auto& service = DeadlineService::Get();
  auto ctx = std::make_shared<Context>(Private{}, std::move(parent), at, service.NewKey(), true);
  ctx->attachToParent();
  if (d <= Duration::zero()) {
    ctx->Cancel(kDeadlineExceeded);
  } else {
    service.Add(at, ctx->deadlineKey_, ctx);
    // A cancellation that raced with Add() may have missed the entry.
    if (ctx->Err()) service.Remove(at, ctx->deadlineKey_);
  }
  return ctx;
}

void Context::Cancel(Error err) {
  if (!cancellable_) return;
  if (!err) err = kCanceled;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = std::move(err);
  }
  done_.Raise();
  if (deadlineKey_ != 0) DeadlineService::Get().Remove(*deadline_, deadlineKey_);

  // Run callbacks one at a time, taking each out of the map under mu_ and
  // marking it running in the same step, so Unregister always sees it either
  // registered or running.
  std::unique_lock lock(mu_);
  while (!callbacks_.empty()) {
    auto node = callbacks_.extract(callbacks_.begin());
    running_ = node.key();
    runningThread_ = std::this_thread::get_id();
    lock.unlock();
    node.mapped()();
    node.mapped() = nullptr;  // drop its captures before waking Unregister
    lock.lock();
    running_ = 0;
    callbackDone_.notify_all();
  }
}

Error Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

Context::CallbackId Context::AfterCancel(std::function<void()> fn) {
  CallbackId id;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
    if (!err_) {
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return id;
}

bool Context::Unregister(CallbackId id) {
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) != 0) return true;
  if (running_ == id && runningThread_ != std::this_thread::get_id()) {
    callbackDone_.wait(lock, [&] { return running_ != id; });
  }
  return false;
}

}  // namespace velto::sync
