// A child process for tests that drive the built velto-relay binary: its
// standard output and error are collected through pipes, every wait has a
// deadline, and the destructor kills and reaps whatever is still running.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace velto::relay::testing {

// The velto-relay binary of this build tree, or "" when the tests run
// outside CTest (VELTO_BINARY_DIR unset).
inline std::string RelayBinary() {
  const char* dir = std::getenv("VELTO_BINARY_DIR");
  if (dir == nullptr || *dir == '\0') return "";
  return std::string(dir) + "/velto-relay";
}

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts path with args (argv[0] = path). Check Started().
  ChildProcess(const std::string& path, const std::vector<std::string>& args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
  }

  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  void Signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }

  // Collects output until a line of standard output matches re; returns
  // that line, or nothing at the deadline or when the output ends.
  std::optional<std::string> WaitForLine(
      const std::string& re, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const std::regex pattern(re);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      size_t start = 0;
      for (size_t nl; (nl = out_.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (start < scanned_) continue;
        std::string line = out_.substr(start, nl - start);
        scanned_ = nl + 1;
        if (std::regex_search(line, pattern)) return line;
      }
      if (!pump(deadline)) return std::nullopt;
    }
  }

  // Waits for the process to end; its exit status, or -(signal number) when
  // a signal ended it, or nothing at the deadline. All output is collected.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = Clock::now() + timeout;
    while (outFd_ >= 0 || errFd_ >= 0) {
      if (!pump(deadline) && Clock::now() >= deadline) return std::nullopt;
    }
    while (!status_) {
      int st;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      ::poll(nullptr, 0, 5);
    }
    return status_;
  }

  const std::string& Stdout() const { return out_; }
  const std::string& Stderr() const { return err_; }

 private:
  // Reads whatever is available, waiting until the deadline for something.
  // False when nothing more can come (deadline, or both pipes closed).
  bool pump(Clock::time_point deadline) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (outFd_ < 0 && errFd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n <= 0) return n < 0 && errno == EINTR;
    drain(fds[0], outFd_, out_);
    drain(fds[1], errFd_, err_);
    return true;
  }

  static void drain(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || p.revents == 0) return;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  size_t scanned_ = 0;  // bytes of out_ already matched against by WaitForLine
  std::optional<int> status_;
};

}  // namespace velto::relay::testing
