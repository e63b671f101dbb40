#include "sync/detail.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velto::sync::detail {

void Fatal(const char* what, int err) {
  std::fprintf(stderr, "velto sync: %s: %s\n", what, std::strerror(err));
  std::abort();
}

int NewEventFd() {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) Fatal("eventfd", errno);
  return fd;
}

LevelFd::LevelFd() : fd_(NewEventFd()) {}

LevelFd::~LevelFd() { close(fd_); }

void LevelFd::Set(bool on) {
  if (on == on_) return;
  uint64_t v = 1;
  for (;;) {
    ssize_t n = on ? write(fd_, &v, sizeof v) : read(fd_, &v, sizeof v);
    if (n == static_cast<ssize_t>(sizeof v)) break;
    // The counter is only ever 0 or 1 here, so EAGAIN cannot happen; anything
    // but EINTR means the descriptor is broken.
    if (n < 0 && errno == EINTR) continue;
    Fatal(on ? "eventfd write" : "eventfd read", n < 0 ? errno : EIO);
  }
  on_ = on;
}

MonoTime DeadlineAfter(Duration d) {
  const MonoTime now = std::chrono::steady_clock::now();
  if (d > MonoTime::max() - now) return MonoTime::max();
  return now + d;
}

int PollUntil(pollfd* fds, size_t n, std::optional<MonoTime> deadline) {
  // Long waits are cut into slices of this length so the kernel never sees a
  // time-out it could reject or overflow; each slice re-checks the deadline.
  constexpr Duration kMaxSlice = hours(24);
  for (;;) {
    timespec ts{};
    timespec* tsp = nullptr;
    if (deadline) {
      Duration left = *deadline - std::chrono::steady_clock::now();
      left = std::clamp(left, Duration::zero(), kMaxSlice);
      ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
      tsp = &ts;
    }
    int ready = ppoll(fds, n, tsp, nullptr);
    if (ready > 0) return ready;
    if (ready < 0 && errno != EINTR) Fatal("ppoll", errno);
    if (ready == 0 && std::chrono::steady_clock::now() >= *deadline) return 0;
  }
}

bool WaitReadable(int a, int b, std::optional<MonoTime> deadline) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  return PollUntil(fds, 2, deadline) > 0;
}

}  // namespace velto::sync::detail
