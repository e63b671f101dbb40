/*
 * Test helpers for the net tests. ThreadId and WaitBlockedInPoll let a test start a blocking call
 * on one thread and wait until the kernel shows that thread inside poll or ppoll before acting.
 * Listener opens a TCP listener on a loopback address with an ephemeral port, and Accept turns the
 * next connection into a non-blocking Stream; HaveIPv6Loopback just tries such a listener on ::1.
 */
#include "net/test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "net/socket_core.h"

namespace velto::net::testing {

// gettid through syscall, giving the id that names the thread under /proc/self/task.
pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool WaitBlockedInPoll(pid_t tid) {
  // The file's first field is the number of the system call the thread is in.
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream f(path);
    long nr = -1;
    // Checks both numbers because the wait may use either poll or ppoll; anything else, or a
    // failed read, means keep waiting 1 ms.
    if (f >> nr && (nr == SYS_ppoll || nr == SYS_poll)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

namespace {

socklen_t makeAddress(const char* address, uint16_t port, sockaddr_storage* ss) {
  std::memset(ss, 0, sizeof *ss);
  // A colon marks an IPv6 literal such as "::1"; anything else is parsed as IPv4.
  if (std::strchr(address, ':') != nullptr) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    inet_pton(AF_INET6, address, &sin6->sin6_addr);
    return sizeof *sin6;
  }
  auto* sin = reinterpret_cast<sockaddr_in*>(ss);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  inet_pton(AF_INET, address, &sin->sin_addr);
  return sizeof *sin;
}

}  // namespace

Listener::Listener(const char* address, int backlog) {
  sockaddr_storage ss;
  // Port 0 lets the kernel choose; getsockname then reads the chosen port back into ss.
  socklen_t len = makeAddress(address, 0, &ss);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ::close(fd);
    // On any failure fd_ stays -1, so ok() reports false and the destructor closes nothing.
    return;
  }
  fd_ = fd;
  port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<Stream> Listener::Accept() {
  pollfd p{fd_, POLLIN, 0};
  // Waits at most 5 s; a timeout or poll error gives nullptr.
  if (::poll(&p, 1, 5000) != 1) return nullptr;
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (c < 0) return nullptr;
  return internal::NewSocketStream(c);
}

bool HaveIPv6Loopback() { return Listener("::1").ok(); }

}  // namespace velto::net::testing
