// A child process for tests that drive another program (the built relay, a
// Python peer): pipes on its standard input and output, every wait bounded,
// and a destructor that kills and reaps whatever is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace velto::testing {

// Output is collected only while a method waits or reads; the object belongs
// to one thread. Standard input is a pipe that nobody writes to: it closes
// when the object goes, which tells children that watch it to end.
class ChildProcess {
 public:
  enum StderrMode {
    kInheritStderr,  // the child's errors go where the test's own go
    kCaptureStderr,  // collected for Stderr()
  };

  // Starts argv[0] (a path, not searched for) with argv as its arguments.
  // Check Started(); one that did not start has no output and no status.
  explicit ChildProcess(const std::vector<std::string>& argv, StderrMode mode = kInheritStderr);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Sends sig unless the process has been reaped.
  void Signal(int sig);

  // The next line of standard output that starts with prefix, or that
  // re matches somewhere: lines before it are passed over for good. Nothing
  // when `wait` runs out or the output ends first.
  std::optional<std::string> WaitForLine(std::string_view prefix,
                                         Duration wait = std::chrono::seconds(5));
  std::optional<std::string> WaitForMatch(const std::regex& re,
                                          Duration wait = std::chrono::seconds(5));

  // Every line of standard output so far that starts with prefix, waiting up
  // to `wait` for there to be at least n of them (fewer on time-out or when
  // the output ends). Independent of WaitForLine's position.
  std::vector<std::string> WaitLines(std::string_view prefix, size_t n, Duration wait);
  // The same after taking in whatever has arrived, without waiting.
  std::vector<std::string> Lines(std::string_view prefix) { return WaitLines(prefix, 0, {}); }

  // Waits for the process to end, collecting all its output; its exit
  // status, or -(signal number) when a signal ended it, or nothing when
  // `wait` runs out.
  std::optional<int> Wait(Duration wait = std::chrono::seconds(5));

  // Everything collected so far.
  const std::string& Stdout() const { return out_; }
  const std::string& Stderr() const { return err_; }

 private:
  std::optional<std::string> waitFor(const std::function<bool(const std::string&)>& match,
                                     Duration wait);
  // Takes in what the pipes hold, waiting until deadline for the first of
  // it. False when nothing came: the deadline passed or both pipes closed.
  bool pump(MonoTime deadline);
  void drain(int& fd, std::string& into);

  pid_t pid_ = -1;
  int inFd_ = -1;
  int outFd_ = -1;  // -1 once the output has ended
  int errFd_ = -1;  // -1 when inherited or ended
  std::string out_;
  std::string err_;
  std::vector<std::string> lines_;  // complete lines of out_
  size_t lineStart_ = 0;            // where the unfinished line of out_ begins
  size_t nextLine_ = 0;             // the first line WaitForLine has not looked at
  std::optional<int> status_;       // set once reaped
};

}  // namespace velto::testing
