// Helpers for the net tests: loopback listeners and a probe that tells when a
// thread is blocked in poll, so wake-up tests need no guessed sleeps.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "net/stream.h"

namespace velto::net::testing {

// The calling thread's kernel id.
pid_t ThreadId();

// Waits (up to 5 s) until thread tid sits in a poll system call. Returns
// false if it never did.
bool WaitBlockedInPoll(pid_t tid);

// A listening TCP socket on a loopback address ("127.0.0.1" or "::1") with an
// ephemeral port. Closed on destruction.
class Listener {
 public:
  // backlog 0 lets a single connection wait in the accept queue.
  explicit Listener(const char* address, int backlog = 16);
  ~Listener();
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // Accepts one connection (waiting at most 5 s) as a non-blocking stream.
  std::unique_ptr<Stream> Accept();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// True when an IPv6 socket can be bound to ::1 here.
bool HaveIPv6Loopback();

}  // namespace velto::net::testing
