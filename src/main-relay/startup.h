// The relay process from the command line to shutdown: flags, the process
// log, the profiling server, the relay socket, the shared state and the
// long-lived tasks. main() only calls Run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/flags.h"

namespace velto::relay {

// A reserved name that never resolves: a relay started without -ws-host
// cannot hand its key (sent as a bearer token) to whoever owns a real domain.
inline constexpr std::string_view kDefaultWSHost = "wss://relay.velto.example/relay";
inline constexpr int64_t kDefaultUDPPort = 41000;
// Both socket buffers: 8 MiB absorbs bursts of a few thousand full-size
// datagrams while the packet loop is busy forwarding.
inline constexpr int kSocketBufferSize = 8 << 20;

// The whole configuration, one value per flag, read once at start-up.
struct Config {
  std::string key;
  int64_t udpPort = kDefaultUDPPort;
  std::string wsHost;
  std::string logLevel;
  std::string pprof;
  bool version = false;
};

// Registers the six flags on fs, bound to cfg's fields.
void RegisterFlags(flags::FlagSet& fs, Config& cfg);

// The port of the local UDP address ":<port>"; "address 70000: invalid port"
// for anything outside 0 to 65535.
Result<uint16_t> ResolveUDPPort(int64_t port);

// The ERROR message for a relay port that another socket holds.
std::string PortInUseMessage(int64_t port);

// Runs the relay: argv as main() got it. Returns the exit status: 0 after
// -version, -h/-help and a shutdown by SIGINT or SIGTERM, 1 after a start-up
// failure, 2 after a command-line error. The tasks it started are still
// running when it returns, on objects that it leaves allocated, so the
// caller must end the process at once (std::_Exit) without running static
// destructors. Overwrites the key's bytes in argv.
int Run(int argc, char** argv);

}  // namespace velto::relay
