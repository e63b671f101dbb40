/*
 * Backs Signal with an eventfd written once on the first Raise and never read, so every poll of it
 * stays ready; waits poll the descriptor, then trust the atomic flag.
 */
#include "sync/signal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "sync/detail.h"

namespace velto::sync {

Signal::Signal() : fd_(detail::NewEventFd()) {}

Signal::~Signal() { close(fd_); }

void Signal::Raise() {
  // The exchange lets only the first caller write, so the counter stays at 1.
  if (raised_.exchange(true, std::memory_order_acq_rel)) return;
  uint64_t one = 1;
  while (write(fd_, &one, sizeof one) < 0) {
    if (errno != EINTR) detail::Fatal("eventfd write", errno);
  }
}

bool Signal::Raised() const { return raised_.load(std::memory_order_acquire); }

void Signal::Wait() const {
  while (!Raised()) detail::WaitReadable(fd_, -1, std::nullopt);
}

bool Signal::WaitFor(Duration d) const { return WaitUntil(detail::DeadlineAfter(d)); }

bool Signal::WaitUntil(MonoTime t) const {
  if (Raised()) return true;
  detail::WaitReadable(fd_, -1, t);
  return Raised();
}

}  // namespace velto::sync
