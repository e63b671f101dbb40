#include "main-relay/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velto::relay {
namespace {

// The write end of the pipe between the handler and the forwarding thread.
// Set once, before any handler is installed.
std::atomic<int> pipeWriteFd{-1};

struct Subscription {
  sync::Queue<int>* queue;
  std::vector<int> sigs;
};

std::mutex mu;
std::vector<Subscription> subscriptions;  // guarded by mu
bool started = false;                     // guarded by mu

// Runs in whichever thread the kernel picked: only async-signal-safe calls.
extern "C" void onSignal(int sig) {
  const int savedErrno = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // Non-blocking: when the pipe is full the signal is dropped, as it would
  // be by a full queue.
  [[maybe_unused]] ssize_t n = ::write(pipeWriteFd.load(std::memory_order_relaxed), &b, 1);
  errno = savedErrno;
}

void forward(int readFd) {
  pthread_setname_np(pthread_self(), "signals");
  for (;;) {
    unsigned char b;
    ssize_t n = ::read(readFd, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;  // cannot happen while the write end stays open
    std::lock_guard lock(mu);
    for (Subscription& s : subscriptions) {
      for (int sig : s.sigs) {
        if (sig == b) s.queue->TryPut(sig);
      }
    }
  }
}

Error startLocked() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno("pipe2", errno);
  int flags = ::fcntl(fds[1], F_GETFL);
  if (flags < 0 || ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
    return Error::FromErrno("fcntl", errno);
  }
  pipeWriteFd.store(fds[1]);
  try {
    std::thread(forward, fds[0]).detach();
  } catch (const std::system_error& e) {
    return Error::FromErrno("start signal thread", e.code().value());
  }
  started = true;
  return Error();
}

}  // namespace

Error NotifySignals(sync::Queue<int>& queue, std::initializer_list<int> sigs) {
  std::lock_guard lock(mu);
  if (!started) {
    if (Error err = startLocked(); err) return err;
  }
  subscriptions.push_back({&queue, std::vector<int>(sigs)});
  for (int sig : sigs) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // Restart interrupted system calls where the kernel can, so that the
    // other threads see as few EINTRs as possible.
    sa.sa_flags = SA_RESTART;
    if (::sigaction(sig, &sa, nullptr) != 0) return Error::FromErrno("sigaction", errno);
  }
  // A mask inherited from the parent would keep the signals pending in this
  // thread (and in the threads it starts from now on).
  sigset_t set;
  sigemptyset(&set);
  for (int sig : sigs) sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return Error();
}

}  // namespace velto::relay
