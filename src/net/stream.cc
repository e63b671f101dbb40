/*
 * Implements the stream error values, the SocketCore wake-up machinery and the socket-backed
 * Stream. Read and Write call recv or send first and only on EAGAIN block in SocketCore::Wait.
 * Wait polls the socket together with that direction's eventfd. SetDeadline and Close change the
 * state under mu_ and then write the eventfd, so a blocked caller wakes, reads the new state and
 * retries. StreamPair builds two such streams over a Unix socket pair.
 */
#include "net/stream.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/socket_core.h"

namespace velto::net {

const Error kEOF = Error::New("EOF");
const Error kTimeout = Error::New("i/o timeout");
const Error kClosed = Error::New("use of closed network connection");

Stream::~Stream() = default;

// Each setter kicks only its own direction, so a blocked reader and writer both wake.
void Stream::SetDeadline(std::optional<MonoTime> t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

namespace internal {

[[noreturn]] void Fatal(const char* what) {
  // Reads errno, so it must be called straight after the failing call.
  std::fprintf(stderr, "velto net: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

namespace {

int newEventFd() {
  // An eventfd counter adds up repeated writes, and one read resets it to zero. Non-blocking, so
  // the drain in Wait cannot hang.
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Without it the stream could not be woken: treat like running out of memory.
  if (fd < 0) Fatal("eventfd");
  return fd;
}

}  // namespace

// With 1.5 s left this gives tv_sec 1 and tv_nsec 500000000. Once passed, a zero time-out makes
// ppoll return at once.
const timespec* TimeoutUntil(std::optional<MonoTime> t, timespec* ts) {
  if (!t) return nullptr;
  auto left = std::chrono::duration_cast<nanoseconds>(*t - std::chrono::steady_clock::now());
  if (left.count() < 0) left = nanoseconds(0);
  ts->tv_sec = static_cast<time_t>(left.count() / 1000000000);
  ts->tv_nsec = static_cast<long>(left.count() % 1000000000);
  return ts;
}

// A deadline equal to now already counts as passed.
bool Passed(std::optional<MonoTime> t) { return t && std::chrono::steady_clock::now() >= *t; }

SocketCore::SocketCore(int fd) : fd_(fd), kick_{newEventFd(), newEventFd()} {}

SocketCore::~SocketCore() {
  ::close(fd_);
  ::close(kick_[0]);
  ::close(kick_[1]);
}

Error SocketCore::Check(Dir dir) const {
  std::lock_guard lock(mu_);
  // Closed is tested first, so a closed stream reports kClosed even when its deadline has also
  // passed.
  if (closed_) return kClosed;
  if (Passed(deadline_[static_cast<int>(dir)])) return kTimeout;
  return Error();
}

Error SocketCore::Wait(Dir dir, short events) {
  const int d = static_cast<int>(dir);
  for (;;) {
    std::optional<MonoTime> deadline;
    {
      std::lock_guard lock(mu_);
      if (closed_) return kClosed;
      // Copied under the lock, then polled without it, so SetDeadline and Close can take mu_ while
      // this thread sleeps.
      deadline = deadline_[d];
    }
    if (Passed(deadline)) return kTimeout;
    pollfd fds[2] = {{fd_, events, 0}, {kick_[d], POLLIN, 0}};
    timespec ts;
    int n = ::ppoll(fds, 2, TimeoutUntil(deadline, &ts), nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("poll", errno);
    }
    if (fds[1].revents != 0) {
      // Drain before re-reading the state: a change made after this point
      // writes the kick again and is seen on the next turn.
      uint64_t v;
      (void)!::read(kick_[d], &v, sizeof v);
      continue;
    }
    if (fds[0].revents != 0) return Error();
    // Time-out: the next turn reports it (or finds the deadline moved).
  }
}

void SocketCore::kick(Dir dir) {
  uint64_t one = 1;
  (void)!::write(kick_[static_cast<int>(dir)], &one, sizeof one);
}

void SocketCore::SetDeadline(Dir dir, std::optional<MonoTime> t) {
  {
    std::lock_guard lock(mu_);
    // Stored before the kick so the woken waiter reads the new value.
    deadline_[static_cast<int>(dir)] = t;
  }
  kick(dir);
}

bool SocketCore::Close() {
  bool first = MarkClosed();
  Shutdown();
  return first;
}

bool SocketCore::MarkClosed() {
  // The lock makes exactly one caller see true, even when called from several threads at once.
  std::lock_guard lock(mu_);
  if (closed_) return false;
  closed_ = true;
  return true;
}

void SocketCore::Shutdown() {
  ::shutdown(fd_, SHUT_RDWR);
  kick(Dir::kRead);
  kick(Dir::kWrite);
}

bool SocketCore::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

namespace {

// A stream over a connected socket of any stream family. Reads and writes go
// straight to recv/send (MSG_NOSIGNAL: a write to a reset connection fails
// with EPIPE instead of killing the process).
class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd) : core_(fd) {}

  Result<size_t> Read(void* buf, size_t len) override {
    if (len == 0) return size_t{0};
    for (;;) {
      // Checked before every recv, so a passed deadline or Close fails the call even when data is
      // already buffered.
      if (Error err = core_.Check(Dir::kRead)) return err;
      ssize_t n = ::recv(core_.fd(), buf, len, 0);
      if (n > 0) return static_cast<size_t>(n);
      // After Close the socket is shut down and reads see an end of stream.
      if (core_.Closed()) return kClosed;
      if (n == 0) return kEOF;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno("read", errno);
      // Readiness only means recv is worth trying again; the loop rechecks state and repeats recv.
      if (Error err = core_.Wait(Dir::kRead, POLLIN)) return err;
    }
  }

  Error Write(const void* data, size_t len) override {
    auto p = static_cast<const char*>(data);
    size_t done = 0;
    // send may accept only part of the buffer; done tracks the offset to resume from.
    while (done < len) {
      if (Error err = core_.Check(Dir::kWrite)) return err;
      ssize_t n = ::send(core_.fd(), p + done, len - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      // After Close the socket is shut down, so send fails; that is reported as kClosed rather
      // than the raw errno.
      if (core_.Closed()) return kClosed;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno("write", errno);
      if (Error err = core_.Wait(Dir::kWrite, POLLOUT)) return err;
    }
    return Error();
  }

  Error Close() override {
    // Returns ok on every call, including repeated ones.
    core_.Close();
    return Error();
  }

  void SetReadDeadline(std::optional<MonoTime> t) override { core_.SetDeadline(Dir::kRead, t); }
  void SetWriteDeadline(std::optional<MonoTime> t) override { core_.SetDeadline(Dir::kWrite, t); }

 private:
  SocketCore core_;
};

}  // namespace

std::unique_ptr<Stream> NewSocketStream(int fd) { return std::make_unique<SocketStream>(fd); }

}  // namespace internal

std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> StreamPair() {
  int fds[2];
  // Both ends are created non-blocking, as SocketCore requires.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    internal::Fatal("socketpair");
  }
  return {internal::NewSocketStream(fds[0]), internal::NewSocketStream(fds[1])};
}

}  // namespace velto::net
