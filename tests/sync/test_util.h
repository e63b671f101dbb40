// Small helpers shared by the sync tests.
#pragma once

#include <poll.h>

#include <chrono>
#include <thread>

namespace velto::sync::testing {

// True if fd is readable right now.
inline bool IsReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Retries pred until it holds or a generous bound passes; for conditions that
// depend on another thread reaching a blocking call.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

}  // namespace velto::sync::testing
