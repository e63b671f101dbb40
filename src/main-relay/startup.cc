#include "main-relay/startup.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "main-relay/control_loop.h"
#include "main-relay/housekeeping.h"
#include "main-relay/keymask.h"
#include "main-relay/pprof.h"
#include "main-relay/signals.h"
#include "main-relay/state/attempt_store.h"
#include "main-relay/state/forward_table.h"
#include "main-relay/stats_loop.h"
#include "main-relay/systemstats/systemstats.h"
#include "main-relay/udp_loop.h"
#include "main-relay/utils/udp_io_linux.h"
#include "main-relay/version.h"
#include "sync/queue.h"
#include "ws/websocket.h"

namespace velto::relay {
namespace {

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Starts fn on a detached thread named name (at most 15 characters). The
// tasks run until the process ends.
template <typename F>
Error startTask(const char* name, F fn) {
  try {
    std::thread([name, fn = std::move(fn)]() mutable {
      pthread_setname_np(pthread_self(), name);
      fn();
    }).detach();
  } catch (const std::system_error& e) {
    return Error::FromErrno(std::string("start ") + name, e.code().value());
  }
  return Error();
}

}  // namespace

void RegisterFlags(flags::FlagSet& fs, Config& cfg) {
  fs.String("key", &cfg.key, "", "relay key issued by the backend (looks like vrk_...)");
  fs.Int("udp-port", &cfg.udpPort, kDefaultUDPPort, "UDP port for relay traffic");
  fs.String("ws-host", &cfg.wsHost, std::string(kDefaultWSHost), "velto relay websocket host");
  fs.String("log-level", &cfg.logLevel, "info", "log level (debug, info, warn, error)");
  fs.String("pprof", &cfg.pprof, "",
            "serve the runtime profiling pages on this address when set (e.g. :6060)");
  fs.Bool("version", &cfg.version, false, "print version and exit");
}

Result<uint16_t> ResolveUDPPort(int64_t port) {
  if (port < 0 || port > 65535) {
    return Error::New("address " + std::to_string(port) + ": invalid port");
  }
  return static_cast<uint16_t>(port);
}

std::string PortInUseMessage(int64_t port) {
  return "failed to listen on UDP: port already in use \u2014 another velto-relay process may "
         "already be running. Check with `systemctl status velto-relay` or `ss -lun sport = :" +
         std::to_string(port) + "`";
}

int Run(int argc, char** argv) {
  // Uptime and the first statistics interval are measured from here.
  const MonoTime startMono = RealClock().Now();

  Config cfg;
  flags::FlagSet fs(argc > 0 ? argv[0] : "velto-relay");
  RegisterFlags(fs, cfg);
  std::vector<std::string_view> all(argv, argv + argc);
  std::span<const std::string_view> args = argc > 0
                                               ? std::span<const std::string_view>(all).subspan(1)
                                               : std::span<const std::string_view>();
  if (Error err = fs.Parse(args); err) {
    return err.Is(flags::kErrHelp) ? 0 : 2;
  }

  // The key stays in cfg.key; from here on the process's command line, as
  // other users see it, and the profiling page show a mask instead.
  std::vector<flags::ValueLocation> keyLocs = fs.Locations("key");
  for (flags::ValueLocation& loc : keyLocs) loc.arg++;  // positions in all (with argv[0])
  std::vector<std::string> cmdline = MaskedArgs(all, keyLocs);
  ScrubArgs(std::span<char*>(argv, static_cast<size_t>(argc)), keyLocs);

  if (cfg.version) {
    writeAll(STDOUT_FILENO, std::string(kVersion) + "\n");
    return 0;
  }
  if (cfg.key.empty()) {
    log::Error("--key is required");
    return 1;
  }

  // An unusable level text leaves the level at info, silently.
  static const log::Logger processLog(log::ParseLevel(cfg.logLevel).value_or(log::kInfo),
                                      log::StdoutSink());
  log::SetDefault(&processLog);

  if (!cfg.pprof.empty()) StartPprof(cfg.pprof, std::move(cmdline));

  // The control connection: Connect returns at once and keeps the connection
  // up in the background. It fails only for a ws-host that does not parse;
  // an unreachable backend shows up later as connection errors. Never
  // destroyed: statsLoop sends through it until the process ends.
  ws::WebSocket* control = ws::New().release();
  auto* channel = new WebSocketChannel(*control);
  if (Error err = channel->Connect(cfg.wsHost, cfg.key, {}); err) {
    log::Error("failed to connect to websocket", {{"error", err}});
    return 1;
  }

  // From here on SIGINT and SIGTERM end the process through the queue; before,
  // they end it by their default action.
  static sync::Queue<int> signalQueue(1);
  if (Error err = NotifySignals(signalQueue, {SIGINT, SIGTERM}); err) {
    log::Error("failed to route signals", {{"error", err}});
    return 1;
  }

  Result<uint16_t> port = ResolveUDPPort(cfg.udpPort);
  if (!port.ok()) {
    log::Error("failed to resolve UDP address", {{"error", port.error()}});
    return 1;
  }
  Result<std::unique_ptr<utils::RelaySocket>> listened = utils::RelaySocket::ListenPort(*port);
  if (!listened.ok()) {
    Error err = listened.error();
    if (err.Errno() == EADDRINUSE) {
      log::Error(PortInUseMessage(cfg.udpPort), {{"error", err}, {"port", cfg.udpPort}});
    } else {
      log::Error("failed to listen on UDP", {{"error", err}, {"port", cfg.udpPort}});
    }
    return 1;
  }
  // Shared with the packet loop until the process ends, so never destroyed:
  // Close() below ends the loop, and the descriptor goes with the process.
  utils::RelaySocket* sock = listened->release();

  if (Error err = sock->SetReadBuffer(kSocketBufferSize); err) {
    log::Warn("failed to set UDP read buffer", {{"error", err}});
  }
  if (Error err = sock->SetWriteBuffer(kSocketBufferSize); err) {
    log::Warn("failed to set UDP write buffer", {{"error", err}});
  }
  utils::LogSocketBuffers(*sock, kSocketBufferSize);

  log::Info("relay starting",
            {{"version", kVersion}, {"ws_host", cfg.wsHost}, {"udp_port", cfg.udpPort}});

  // The shared state lives as long as the process: the tasks that use it are
  // never stopped.
  state::AttemptStore* store = state::NewAttemptStore().release();
  // The table reads the time of the batch the packet loop is handling.
  auto* tableSeconds = new BatchSeconds();
  Result<std::unique_ptr<state::ForwardTable>> newTable =
      state::NewForwardTable(tableSeconds->NowFunc());
  if (!newTable.ok()) {
    log::Error("failed to create forward table", {{"error", newTable.error()}});
    return 1;
  }
  state::ForwardTable* table = newTable->release();
  // Client bytes, then host bytes, side by side.
  auto* byteCounters = new std::atomic<uint64_t>[2] {};
  auto* activeConnections = new std::atomic<uint64_t>(0);
  auto* batches = new BatchQueue(kBatchQueueCapacity);

  Error err = startTask("attempt-sweep", [store] { attemptSweepLoop(*store); });
  if (!err) {
    err = startTask("conn-counting", [batches, activeConnections] {
      connectionsCountingLoop(*batches, *activeConnections);
    });
  }
  if (!err) {
    err = startTask("udp-loop", [sock, store, table, batches, byteCounters, tableSeconds] {
      udpLoop(*sock, *store, *table, *batches, byteCounters[0], byteCounters[1], tableSeconds);
    });
  }
  if (err) {
    log::Error("failed to start relay tasks", {{"error", err}});
    return 1;
  }

  Result<systemstats::CPUSample> cpu = systemstats::CPUBusySample();
  if (!cpu.ok()) {
    log::Warn("failed to read initial cpu stats", {{"error", cpu.error()}});
  }
  systemstats::CPUSample initialCPU = cpu.ok() ? *cpu : systemstats::CPUSample{};
  err = startTask("stats", [channel, byteCounters, activeConnections, startMono, initialCPU] {
    statsLoop(*channel, {&byteCounters[0], &byteCounters[1], activeConnections}, startMono,
              initialCPU);
  });
  if (err) {
    log::Error("failed to start relay tasks", {{"error", err}});
    return 1;
  }

  // Until SIGINT or SIGTERM; then "shutting down" and the control connection
  // is closed (a close frame with code 1000 when it is up).
  websocketLoop(*store, *channel, cfg.wsHost, cfg.key, signalQueue);

  sock->Close();
  return 0;
}

}  // namespace velto::relay
