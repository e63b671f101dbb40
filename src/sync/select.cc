#include "sync/select.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "sync/detail.h"

namespace velto::sync {
namespace {

// Selects over this many cases or fewer keep their poll set on the stack.
constexpr size_t kStackCases = 16;

bool takeAlways(void*, void*, short) { return true; }

bool takeTimerFd(void* source, void*, short) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(source));
  uint64_t expiries = 0;
  for (;;) {
    ssize_t n = read(fd, &expiries, sizeof expiries);
    if (n == static_cast<ssize_t>(sizeof expiries)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;  // EAGAIN: nothing pending (re-armed or stopped meanwhile)
  }
}

Case fdCase(int fd, short events, bool (*take)(void*, void*, short)) {
  Case c;
  c.fd = fd;
  c.events = events;
  c.take = take;
  c.source = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
  return c;
}

// Rotates the first case examined so that a source that is always ready
// cannot starve the others. Relaxed: any spread will do.
std::atomic<uint32_t> rotation{0};

}  // namespace

int Select(std::initializer_list<Case> cases, std::optional<Duration> timeout) {
  return Select(std::span<const Case>(cases.begin(), cases.size()), timeout);
}

int Select(std::span<const Case> cases, std::optional<Duration> timeout) {
  std::optional<MonoTime> deadline;
  if (timeout) deadline = detail::DeadlineAfter(*timeout);

  const size_t n = cases.size();
  pollfd stackFds[kStackCases];
  std::vector<pollfd> heapFds;
  pollfd* fds = stackFds;
  if (n > kStackCases) {
    heapFds.resize(n);
    fds = heapFds.data();
  }
  for (size_t i = 0; i < n; ++i) fds[i] = {cases[i].fd, cases[i].events, 0};

  for (const Case& c : cases) {
    if (c.enter != nullptr) c.enter(c.source);
  }
  struct Leave {
    std::span<const Case> cases;
    ~Leave() {
      for (const Case& c : cases) {
        if (c.leave != nullptr) c.leave(c.source);
      }
    }
  } leave{cases};

  const size_t start = n == 0 ? 0 : rotation.fetch_add(1, std::memory_order_relaxed) % n;
  for (;;) {
    if (detail::PollUntil(fds, n, deadline) == 0) return -1;
    for (size_t k = 0; k < n; ++k) {
      size_t i = (start + k) % n;
      if (fds[i].revents != 0 && cases[i].take(cases[i].source, cases[i].out, fds[i].revents)) {
        return static_cast<int>(i);
      }
    }
    // Every ready case was lost to another thread: wait again.
  }
}

Case Done(const Signal& s) { return fdCase(s.Fd(), POLLIN, takeAlways); }

Case Done(const Signal* s) { return fdCase(s != nullptr ? s->Fd() : -1, POLLIN, takeAlways); }

Case Tick(Ticker& t) { return fdCase(t.Fd(), POLLIN, takeTimerFd); }

Case Fire(Timer& t) { return fdCase(t.Fd(), POLLIN, takeTimerFd); }

Case Readable(int fd) { return fdCase(fd, POLLIN, takeAlways); }

Case Writable(int fd) { return fdCase(fd, POLLOUT, takeAlways); }

}  // namespace velto::sync
