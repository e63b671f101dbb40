// The profiling server: a small HTTP server, enabled by the pprof flag, with
// read-only pages under /debug/pprof/ — an index, the command line (relay key
// masked), a CPU profile, symbol lookup and the process's threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::relay {

// Opens a listening TCP socket (close-on-exec, SO_REUSEADDR) on addr, given
// as host:port: ":6060" (every local address, IPv4 and IPv6), "127.0.0.1:6060",
// "[::1]:6060", "localhost:6060" (the name's first IPv4 address, else its
// first IPv6 one). Port 0 picks a free port. Errors read like
// "listen tcp 127.0.0.1:6060: bind: Address already in use" or
// "listen tcp: address 6060: missing port in address".
Result<int> ListenTCP(std::string_view addr);

// One profiling server. Listen, then Serve on a thread of one's own; Stop
// from any other thread ends Serve. Pages are served by a small pool of
// threads named "pprof-http".
class PprofServer {
 public:
  // cmdline: the process arguments as /debug/pprof/cmdline shows them, with
  // the relay key already masked.
  explicit PprofServer(std::vector<std::string> cmdline);
  ~PprofServer();
  PprofServer(const PprofServer&) = delete;
  PprofServer& operator=(const PprofServer&) = delete;

  // Binds and listens on addr (see ListenTCP).
  Error Listen(std::string_view addr);
  // The port bound by Listen, or 0.
  int Port() const;
  // Accepts and serves connections until Stop() or an accept failure.
  // Returns the error that ended it; empty after Stop(). Requires Listen.
  Error Serve();
  // Ends Serve once it runs (a Stop before Serve has started is lost).
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts the profiling server on a thread of its own ("pprof"): logs
// "pprof listening" with the address, then listens and serves; when either
// fails it logs "pprof server exited" with the error and the thread ends.
// Returns at once; the relay goes on either way.
void StartPprof(std::string addr, std::vector<std::string> cmdline);

}  // namespace velto::relay
