/*
 * Starts a program with posix_spawn, connecting its standard input, its output and, if requested,
 * its errors through pipes. Output is taken in only by pump, which the waits call: it polls up to
 * a deadline, appends what it reads to out_ and err_, and splits out_ into complete lines.
 * WaitForLine and WaitForMatch advance nextLine_ through those lines, WaitLines rescans them all,
 * and Wait reads until both pipes close before reaping the child. The destructor closes the
 * child's input first, then kills and reaps a child not yet reaped.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace velto::testing {

namespace {

MonoTime now() { return std::chrono::steady_clock::now(); }

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, StderrMode mode) {
  if (argv.empty()) return;
  // out and err start at -1 so the cleanup loop and the err[1] checks can tell which pipe ends
  // were never opened.
  int in[2], out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0 || (mode == kCaptureStderr && ::pipe2(err, O_CLOEXEC) != 0)) {
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return;
  }
  // The pipes are close-on-exec; the duplicates the child keeps are not.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // These dup2 actions run in the child; the copies they make lack close-on-exec, so they stay
  // open across exec.
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  if (err[1] >= 0) posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // If spawning fails, Started() reports false; the parent still closes the child's pipe ends
  // below, so its reads see end of file at once.
  if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  inFd_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
}

ChildProcess::~ChildProcess() {
  // Closing input before the kill gives a child that watches its input a chance to see end of
  // file.
  if (inFd_ >= 0) ::close(inFd_);
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<std::string> ChildProcess::WaitForLine(std::string_view prefix, Duration wait) {
  return waitFor([prefix](const std::string& line) { return line.starts_with(prefix); }, wait);
}

std::optional<std::string> ChildProcess::WaitForMatch(const std::regex& re, Duration wait) {
  return waitFor([&re](const std::string& line) { return std::regex_search(line, re); }, wait);
}

std::optional<std::string> ChildProcess::waitFor(
    const std::function<bool(const std::string&)>& match, Duration wait) {
  const MonoTime deadline = now() + wait;
  for (;;) {
    while (nextLine_ < lines_.size()) {
      const std::string& line = lines_[nextLine_++];
      if (match(line)) return line;
    }
    // A pump that returns false only ends the wait if the deadline has passed or both pipes are
    // closed; new lines are checked on the next pass.
    if (!pump(deadline) && (now() >= deadline || (outFd_ < 0 && errFd_ < 0))) return std::nullopt;
  }
}

std::vector<std::string> ChildProcess::WaitLines(std::string_view prefix, size_t n, Duration wait) {
  const MonoTime deadline = now() + wait;
  // Zero-timeout pumps repeat until nothing more is ready, so Lines() sees everything already
  // sent.
  while (pump(now())) {
  }
  for (;;) {
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
      if (line.starts_with(prefix)) found.push_back(line);
    }
    if (found.size() >= n || now() >= deadline || outFd_ < 0) return found;
    pump(deadline);
  }
}

std::optional<int> ChildProcess::Wait(Duration wait) {
  const MonoTime deadline = now() + wait;
  // Draining first keeps a child that is blocked writing to a full pipe from never exiting.
  while (outFd_ >= 0 || errFd_ >= 0) {
    if (!pump(deadline) && now() >= deadline) return std::nullopt;
  }
  while (pid_ > 0 && !status_) {
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // A child killed by SIGKILL, for example, gives -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      break;
    }
    if (now() >= deadline) return std::nullopt;
    ::poll(nullptr, 0, 5);
  }
  return status_;
}

bool ChildProcess::pump(MonoTime deadline) {
  if (outFd_ < 0 && errFd_ < 0) return false;
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};  // poll skips fds of -1
  Duration left = deadline - now();
  // Rounding up turns a 0.4 ms remainder into a 1 ms poll rather than a busy zero; a passed
  // deadline polls without blocking.
  int ms = left <= Duration(0)
               ? 0
               : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  int n = ::poll(fds, 2, ms);
  // A timeout returns false, while EINTR returns true so the caller tries again.
  if (n <= 0) return n < 0 && errno == EINTR;
  if (fds[0].revents != 0) drain(outFd_, out_);
  if (fds[1].revents != 0) drain(errFd_, err_);
  // An unfinished last line stays in out_ past lineStart_ until its newline arrives.
  for (size_t nl; (nl = out_.find('\n', lineStart_)) != std::string::npos; lineStart_ = nl + 1) {
    lines_.push_back(out_.substr(lineStart_, nl - lineStart_));
  }
  return true;
}

void ChildProcess::drain(int& fd, std::string& into) {
  char buf[4096];
  // One read per ready pipe per pump; end of file or an error other than EINTR closes the
  // descriptor and sets it to -1 through the reference.
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace velto::testing
