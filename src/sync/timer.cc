#include "sync/timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

#include "sync/detail.h"

namespace velto::sync {
namespace {

int newTimerFd() {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) detail::Fatal("timerfd_create", errno);
  return fd;
}

timespec toTimespec(Duration d) {
  return {static_cast<time_t>(d.count() / 1'000'000'000),
          static_cast<long>(d.count() % 1'000'000'000)};
}

// Arms fd to expire after `first` (an all-zero value would disarm it, so a
// non-positive first becomes 1 ns), then every `period` (0: once). Re-arming
// also discards expiries not yet read.
void arm(int fd, Duration first, Duration period) {
  itimerspec spec{};
  spec.it_value = toTimespec(std::max(first, Duration(1)));
  spec.it_interval = toTimespec(period);
  if (timerfd_settime(fd, 0, &spec, nullptr) < 0) detail::Fatal("timerfd_settime", errno);
}

void disarm(int fd) {
  itimerspec spec{};
  if (timerfd_settime(fd, 0, &spec, nullptr) < 0) detail::Fatal("timerfd_settime", errno);
}

}  // namespace

Timer::Timer(Duration d) : fd_(newTimerFd()) { arm(fd_, d, Duration::zero()); }

Timer::~Timer() { close(fd_); }

void Timer::Reset(Duration d) { arm(fd_, d, Duration::zero()); }

void Timer::Stop() { disarm(fd_); }

Ticker::Ticker(Duration period) : fd_(newTimerFd()) {
  period = std::max<Duration>(period, milliseconds(1));
  arm(fd_, period, period);
}

Ticker::~Ticker() { close(fd_); }

void Ticker::Stop() { disarm(fd_); }

bool Sleep(Duration d, const Signal* cancel) {
  if (cancel == nullptr) {
    detail::WaitReadable(-1, -1, detail::DeadlineAfter(d));
    return true;
  }
  return !cancel->WaitFor(d);
}

}  // namespace velto::sync
