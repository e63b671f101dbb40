/*
 * Starts benchmark child processes with posix_spawn and keeps their pids in a fixed table of
 * atomic slots, so that KillAllChildren can signal them without locks or allocation. Start wires
 * optional pipes through spawn file actions and records the pid. ReadLine buffers the child's
 * output in pending_ and hands it out line by line. Running and Stop reap the child with waitpid,
 * cache the wait status and free its slot, so later calls return that status without waiting
 * again.
 */
#include "load/child.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

extern char** environ;

namespace velto::bench {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The pids of the running children, for KillAllChildren. Slots hold 0 when
// free; plain atomics keep the signal handler's reads safe.
constexpr size_t kMaxChildren = 64;
std::atomic<pid_t> gChildren[kMaxChildren];

// Claims the first slot holding 0; when all 64 slots are taken, the pid is not recorded and
// KillAllChildren will not reach it.
void remember(pid_t pid) {
  for (auto& slot : gChildren) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, pid)) return;
  }
}

void forget(pid_t pid) {
  for (auto& slot : gChildren) {
    // Reset on each pass, because a failed compare_exchange writes the slot's current value into
    // p.
    pid_t p = pid;
    if (slot.compare_exchange_strong(p, 0)) return;
  }
}

}  // namespace

void KillAllChildren() {
  for (auto& slot : gChildren) {
    const pid_t pid = slot.load();
    if (pid > 0) ::kill(pid, SIGKILL);
  }
}

Result<std::unique_ptr<Child>> Child::Start(const std::vector<std::string>& argv,
                                            const ChildOptions& opts) {
  if (argv.empty()) return Error::New("no program to start");
  std::unique_ptr<Child> c(new Child());
  // -1 marks an end that was never opened, so the closes after the spawn skip it and the unused
  // fds stay -1.
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (opts.pipeStdin && ::pipe2(in, O_CLOEXEC) != 0) return Error::FromErrno("pipe", errno);
  if (opts.pipeStdout && ::pipe2(out, O_CLOEXEC) != 0) {
    const int e = errno;
    if (in[0] >= 0) {
      ::close(in[0]);
      ::close(in[1]);
    }
    return Error::FromErrno("pipe", e);
  }
  const std::string logPath = opts.logPath.empty() ? "/dev/null" : opts.logPath;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.pipeStdin) {
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (opts.pipeStdout) {
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    // With standard output piped, only standard error goes to the log file.
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in order, so this dup2 copies the log file already opened on standard
    // output, and both streams append to it.
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = ::posix_spawn(&c->pid_, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes the child's ends; while it held the write end of the output pipe, read would
  // never report end of output.
  if (in[0] >= 0) ::close(in[0]);
  if (out[1] >= 0) ::close(out[1]);
  c->stdinFd_ = in[1];
  c->stdoutFd_ = out[0];
  if (rc != 0) {
    // pid -1 makes the destructor's Stop return at once; the pipe ends stored above are still
    // closed by the destructor.
    c->pid_ = -1;
    return Error::FromErrno("spawn " + argv[0], rc);
  }
  remember(c->pid_);
  if (!opts.cpus.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : opts.cpus) CPU_SET(cpu, &set);
    // Threads the child starts later inherit the mask.
    sched_setaffinity(c->pid_, sizeof set, &set);
  }
  return c;
}

Child::~Child() {
  // A 1-second grace here rather than Stop's default of 3 seconds.
  Stop(std::chrono::milliseconds(1000));
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

Error Child::Write(std::string_view text) {
  if (stdinFd_ < 0) return Error::New("standard input is not a pipe");
  // write may take only part of the text; the loop resumes after the bytes written and retries on
  // EINTR.
  while (!text.empty()) {
    const ssize_t n = ::write(stdinFd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("write to child", errno);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void Child::CloseStdin() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    const size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (eof_ || stdoutFd_ < 0) return std::nullopt;
    // Recomputed on every pass, so retries and partial reads never stretch the total wait: with a
    // 500 ms timeout and a read after 200 ms, the next poll waits at most 300 ms.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{stdoutFd_, POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::read(stdoutFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error is treated like end of output; text left in pending_ without a newline is then
    // never returned.
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

bool Child::Running() {
  // A cached status_ means the child was already reaped.
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    forget(pid_);
    return false;
  }
  return r == 0;
}

int Child::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (status_) return *status_;
  // If Running reaped it just now, status_ holds its status; if waitpid failed, status_ is empty
  // and -1 is returned.
  if (!Running()) return status_.value_or(-1);
  ::kill(pid_, SIGTERM);
  const auto deadline = SteadyClock::now() + grace;
  while (SteadyClock::now() < deadline) {
    if (!Running()) return status_.value_or(-1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  int st = 0;
  // Blocks until the killed child is reaped, retrying on EINTR.
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = st;
  forget(pid_);
  return st;
}

}  // namespace velto::bench
