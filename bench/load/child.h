// Child processes of the benchmark (the development backend, the relay, the
// baseline forwarder): started with posix_spawn, optionally with a pipe to
// their standard input and one from their standard output, and always
// stopped and reaped by Stop() or the destructor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::bench {

struct ChildOptions {
  bool pipeStdin = false;
  bool pipeStdout = false;  // otherwise standard output goes to logPath
  std::string logPath;      // standard error (and output unless piped); "" = /dev/null
  std::vector<int> cpus;    // CPU affinity; empty = any
};

// Sends SIGKILL to every child started by Child::Start and not yet reaped.
// Async-signal-safe: for a SIGTERM or SIGINT handler of the parent, so that
// no relay, backend or forwarder outlives an interrupted benchmark.
void KillAllChildren();

class Child {
 public:
  static Result<std::unique_ptr<Child>> Start(const std::vector<std::string>& argv,
                                              const ChildOptions& opts);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }

  // Writes text to the child's standard input.
  Error Write(std::string_view text);
  // Closes the child's standard input.
  void CloseStdin();

  // The next line of standard output (without its newline), waiting at most
  // timeout; nothing at the time-out or at end of output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);

  // True while the child has not exited.
  bool Running();

  // SIGTERM, then SIGKILL if the child has not exited after grace; reaps it.
  // Returns the wait status, or -1 if it was already reaped.
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  Child() = default;

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::string pending_;  // read but not yet returned by ReadLine
  bool eof_ = false;
  std::optional<int> status_;
};

}  // namespace velto::bench
