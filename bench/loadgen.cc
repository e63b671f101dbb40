// velto-loadgen: the load benchmark of the relay against a baseline
// forwarder, back to back in one run.
//
// For each pair count it starts the development backend and a relay that
// connects to it, has the backend announce every pair (offer and answer),
// registers the pairs through the relay's UDP port ("heyyy", then the
// ClientHello) and checks one record each way per pair. Then, for each
// payload size, it drives the same flows through the baseline forwarder and
// through the relay, alternating (baseline, relay, relay, baseline, …) so
// that drifts in the machine's load fall on both alike: first as fast as an
// in-flight window lets (maximal load), then paced at half of the rate the
// baseline reached. At maximal load a third forwarder joins the rotation: the
// reflector, the baseline sending every datagram back to its source, which
// has as many destinations as the relay and so separates the kernel's cost
// of many destinations from the relay's own. The results go to a JSON file
// that bench/report.py turns into tables and a plot.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "load/child.h"
#include "load/histogram.h"
#include "load/plan.h"
#include "load/proc.h"
#include "load/traffic.h"

using json = nlohmann::json;
using namespace velto;
using namespace velto::bench;
using std::chrono::milliseconds;

namespace {

// Filled in by the flags in main. The initialisers here repeat the flag defaults.
struct Options {
  std::string relay, backend, python, baseline, dataplane;
  std::string sizes, pairs, out, logs, mode;
  // Durations are in milliseconds. reps is the number of runs per target and setting; window is
  // the most datagrams in flight.
  int64_t measureMs = 600, warmupMs = 200, drainMs = 150, reps = 4, window = 1024;
  int64_t setupTimeoutS = 90, connectTimeoutS = 15;
  bool pin = false;
  bool fallback = false;
};

// Splits on commas and skips empty items, so "64,,512," gives {64, 512}. std::stoll throws on an
// item that is not a number.
std::vector<int64_t> parseList(const std::string& s) {
  std::vector<int64_t> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (!item.empty()) out.push_back(std::stoll(item));
  }
  return out;
}

// The same key goes to both the backend and the relay, so they agree on it. It is a fixed prefix
// plus 32 hex digits, each drawn as rd() % 16.
std::string randomKey() {
  std::random_device rd;
  std::string k = "vrk_bench_";
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; i++) k += kHex[rd() % 16];
  return k;
}

// A UDP port that is free right now (bound and released again).
Result<uint16_t> freeUDPPort() {
  // Binding an IPv6 socket to port 0 lets the kernel choose a port, and getsockname reads back
  // which one it chose.
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno("socket", errno);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // errno is saved first because close may overwrite it.
    const int e = errno;
    ::close(fd);
    return Error::FromErrno("bind", e);
  }
  ::close(fd);
  // sin6_port is in network byte order.
  return ntohs(a.sin6_port);
}

void say(const std::string& line) { std::fprintf(stderr, "loadgen: %s\n", line.c_str()); }

// Waits for a backend event named name; other events are passed by.
std::optional<json> waitEvent(Child& backend, const std::string& name, milliseconds timeout) {
  // The deadline is fixed once; each ReadLine gets only the time that remains, so the timeout
  // bounds the whole wait, not each line.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const auto line = backend.ReadLine(left);
    if (!line) {
      // If no line came and the child is still running, the loop keeps reading until the deadline.
      if (!backend.Running()) return std::nullopt;
      continue;
    }
    // Parsing with exceptions off turns a non-JSON line into a discarded value. That value is not
    // an object, so the line is skipped.
    json ev = json::parse(*line, nullptr, false);
    if (ev.is_object() && ev.value("event", "") == name) return ev;
  }
}

json resultJSON(const LoadResult& r) {
  json threads = json::object();
  // Thread CPU time is divided by wall time in ns to give cores; for example, 300e6 ns over 0.6 s
  // is 0.5 cores.
  for (const auto& [name, ns] : r.threadCPUNs) threads[name] = ns / (r.seconds * 1e9);
  return {{"thread_cores", threads},
          {"seconds", r.seconds},
          {"sent", r.sent},
          {"delivered", r.delivered},
          {"delivered_of_sent", r.deliveredOfSent},
          {"misdelivered", r.misdelivered},
          {"rate", r.rate},
          {"mbps", r.mbps},
          {"loss", r.loss},
          {"p50_ns", r.p50},
          {"p99_ns", r.p99},
          {"p999_ns", r.p999},
          {"cpu_ns_per_datagram", r.forwarderCPUNsPerDatagram},
          {"forwarder_cores", r.forwarderCores},
          {"generator_cores", r.generatorCores},
          {"other_cores", r.otherCores},
          {"forwarder_drops", r.forwarderDrops},
          {"generator_drops", r.generatorDrops},
          {"peak_rss_kib", r.peakRSSKiB},
          {"write_offs", r.writeOffs}};
}

// Several runs of one target at one setting, added up.
struct Sum {
  // Sums over repetitions, so rates and per-datagram costs are totals divided by totals, not
  // averages of per-run ratios.
  double seconds = 0, fwdNs = 0, genNs = 0, otherNs = 0;
  uint64_t sent = 0, delivered = 0, deliveredOfSent = 0, misdelivered = 0, bytes = 0;
  uint64_t fwdDrops = 0, genDrops = 0, peakRSS = 0, writeOffs = 0;
  LatencyHistogram latency;
  std::map<std::string, double> threadNs;

  void add(const LoadResult& r) {
    seconds += r.seconds;
    fwdNs += r.forwarderCPUNs;
    genNs += r.generatorCPUNs;
    otherNs += r.otherCPUNs;
    sent += r.sent;
    delivered += r.delivered;
    deliveredOfSent += r.deliveredOfSent;
    misdelivered += r.misdelivered;
    bytes += r.deliveredBytes;
    fwdDrops += r.forwarderDrops;
    genDrops += r.generatorDrops;
    // The maximum is kept, not the sum, because each value is already a high-water mark.
    peakRSS = std::max(peakRSS, r.peakRSSKiB);
    writeOffs += r.writeOffs;
    // The histograms are merged, so the quantiles cover the samples of all runs together.
    latency.Merge(r.latency);
    for (const auto& [name, ns] : r.threadCPUNs) threadNs[name] += ns;
  }
  // For example, two 0.6 s runs delivering 1.2e6 datagrams in all give 1e6/s. With no runs, the
  // rate is 0.
  double rate() const { return seconds > 0 ? static_cast<double>(delivered) / seconds : 0; }
  json toJSON() const {
    const double wall = seconds * 1e9;
    json threads = json::object();
    for (const auto& [name, ns] : threadNs) {
      threads[name] = {
          {"cores", wall > 0 ? ns / wall : 0},
          {"ns_per_datagram", delivered > 0 ? ns / static_cast<double>(delivered) : 0}};
    }
    return {{"threads", threads},
            {"seconds", seconds},
            {"sent", sent},
            {"delivered", delivered},
            {"misdelivered", misdelivered},
            {"rate", rate()},
            {"mbps", seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1e6 : 0},
            {"loss",
             sent > 0 ? 1.0 - static_cast<double>(deliveredOfSent) / static_cast<double>(sent) : 0},
            {"p50_ns", latency.Quantile(0.5)},
            {"p99_ns", latency.Quantile(0.99)},
            {"p999_ns", latency.Quantile(0.999)},
            {"cpu_ns_per_datagram", delivered > 0 ? fwdNs / static_cast<double>(delivered) : 0},
            {"forwarder_cores", wall > 0 ? fwdNs / wall : 0},
            {"generator_cores", wall > 0 ? genNs / wall : 0},
            {"other_cores", wall > 0 ? otherNs / wall : 0},
            {"forwarder_drops", fwdDrops},
            {"generator_drops", genDrops},
            {"peak_rss_kib", peakRSS},
            {"write_offs", writeOffs}};
  }
};

// The relay side of one pair-count group: backend and relay (or the data
// plane harness), with the pairs set up.
struct RelayUnderTest {
  // Left empty in dataplane mode, which starts no backend.
  std::unique_ptr<Child> backend;
  std::unique_ptr<Child> relay;
  Target target;
  std::string mode;  // "relay" or "dataplane"
  json info;
};

// Set when the relay did not bring its control connection up.
const Error kNotConnected = Error::New("the relay did not connect to the development backend");

// Picks a free UDP port and starts the children for the mode. It waits until the forwarder
// answers, registers every pair through the UDP port, then reads the relay's idle memory. The
// first error is returned.
Result<RelayUnderTest> startRelay(const Options& o, const std::string& mode, GeneratorSocket& sock,
                                  const std::vector<Pair>& pairs, size_t group) {
  RelayUnderTest r;
  const auto port = freeUDPPort();
  if (!port.ok()) return port.error();
  // The pid stays −1 until the relay child has started.
  r.target = Target{*port, -1, Delivery::kOtherEnd};
  ChildOptions relayOpts;
  // One log per pair count; unlinking it first keeps the log to this start only.
  relayOpts.logPath = o.logs + "/relay-" + std::to_string(pairs.size()) + ".log";
  ::unlink(relayOpts.logPath.c_str());
  // With -pin, the relay runs on CPU 1, the same CPU as the baseline forwarders.
  if (o.pin) relayOpts.cpus = {1};

  if (mode == "relay") {
    const std::string key = randomKey();
    ChildOptions bo;
    bo.pipeStdin = true;
    bo.pipeStdout = true;
    bo.logPath = o.logs + "/backend-" + std::to_string(pairs.size()) + ".log";
    ::unlink(bo.logPath.c_str());
    // Stdin and stdout are piped: the pair command goes in, and JSON events come out, which
    // waitEvent reads.
    auto backend = Child::Start({o.python, o.backend, "--key", key, "--json"}, bo);
    if (!backend.ok()) return backend.error();
    r.backend = std::move(*backend);
    const auto listening = waitEvent(*r.backend, "listening", milliseconds(15000));
    if (!listening)
      return Error::New("the development backend did not start (see " + bo.logPath + ")");
    // The listening event names the port that goes into the relay's WebSocket URL; 0 if the event
    // lacks it.
    const int wsPort = (*listening).value("port", 0);
    auto relay = Child::Start(
        {o.relay, "-key=" + key, "-ws-host=ws://127.0.0.1:" + std::to_string(wsPort) + "/relay",
         "-udp-port=" + std::to_string(r.target.port)},
        relayOpts);
    if (!relay.ok()) return relay.error();
    r.relay = std::move(*relay);
    r.target.pid = r.relay->Pid();
    // Only this timeout wraps kNotConnected, so it is the only failure that can trigger the
    // fallback.
    if (const auto connected =
            waitEvent(*r.backend, "connected", milliseconds(o.connectTimeoutS * 1000));
        !connected) {
      return Error::Wrap(
          "within " + std::to_string(o.connectTimeoutS) + " s (see " + relayOpts.logPath + ")",
          kNotConnected);
    }
    // The pairs are announced only once the relay's UDP port answers.
    if (Error err = WaitForForwarder(sock, r.target, milliseconds(10000)); err) return err;
    // Each entry is [name, clientHalf, hostHalf]. Names such as "bench-1-42" carry the group
    // index, so they differ between groups.
    json cmd = {{"pairs", json::array()}};
    for (size_t i = 0; i < pairs.size(); i++) {
      cmd["pairs"].push_back({"bench-" + std::to_string(group) + "-" + std::to_string(i),
                              pairs[i].clientHalf, pairs[i].hostHalf});
    }
    // The newline ends the command line the backend reads.
    if (Error err = r.backend->Write(cmd.dump() + "\n"); err) return err;
    if (!waitEvent(*r.backend, "pairs_sent", milliseconds(60000))) {
      return Error::New("the development backend did not send the pairs");
    }
  } else {
    // The harness gets the CIDs from a file with one "clientHalf hostHalf" line per pair. The
    // inner scope closes the stream, so the file is complete before the harness starts.
    const std::string readyPath = o.logs + "/ready-" + std::to_string(pairs.size()) + ".txt";
    {
      std::ofstream f(readyPath);
      for (const Pair& p : pairs) f << p.clientHalf << " " << p.hostHalf << "\n";
    }
    auto relay = Child::Start(
        {o.dataplane, "-udp-port=" + std::to_string(r.target.port), "-ready=" + readyPath},
        relayOpts);
    if (!relay.ok()) return relay.error();
    r.relay = std::move(*relay);
    r.target.pid = r.relay->Pid();
    if (Error err = WaitForForwarder(sock, r.target, milliseconds(10000)); err) return err;
  }
  r.mode = mode;

  // Both modes end in the same UDP registration.
  const auto setup = SetupPairs(sock, r.target, pairs, milliseconds(o.setupTimeoutS * 1000));
  if (!setup.ok()) return setup.error();
  // Settle, then read the memory of the relay holding the idle pairs.
  std::this_thread::sleep_for(milliseconds(200));
  // These fields start the group's JSON entry; a failed read of a status field gives 0.
  r.info = {{"pairs", pairs.size()},
            {"mode", mode},
            {"setup_seconds", setup->seconds},
            {"setup_rounds", setup->rounds},
            {"idle_rss_kib", ProcessStatusKiB(r.target.pid, "VmRSS").value_or(0)},
            {"idle_hwm_kib", ProcessStatusKiB(r.target.pid, "VmHWM").value_or(0)}};
  say("pairs=" + std::to_string(pairs.size()) + " set up in " + std::to_string(setup->seconds) +
      " s (" + mode + "), idle RSS " + std::to_string(r.info["idle_rss_kib"].get<uint64_t>()) +
      " KiB");
  return r;
}

// Starts the baseline and the reflector once for the whole run, then, for each pair count, a
// relay. It measures every size at both loads and writes the JSON at the end. A failed group or
// run sets status 1, but the loop goes on.
int run(const Options& o) {
  const auto started = std::chrono::steady_clock::now();
  const auto sizes = parseList(o.sizes);
  const auto pairCounts = parseList(o.pairs);
  auto sockRes = GeneratorSocket::Open(16 << 20);
  if (!sockRes.ok()) {
    say("generator socket: " + sockRes.error().Message());
    return 1;
  }
  GeneratorSocket& sock = **sockRes;

  // The baseline forwarder, and the reflector (the same forwarder sending
  // each datagram back to its source) for the maximal-load points.
  struct Forwarder {
    std::unique_ptr<Child> child;
    Target target;
  };
  // The forwarder prints "port N" as its first stdout line. The baseline sends to the generator
  // socket's port, while the reflector sends back to the source.
  auto startForwarder = [&](bool reflect) -> Result<Forwarder> {
    ChildOptions opts;
    opts.pipeStdout = true;
    opts.logPath = o.logs + (reflect ? "/reflector.log" : "/baseline.log");
    if (o.pin) opts.cpus = {1};
    auto child =
        Child::Start({o.baseline, "-port=0",
                      reflect ? "-reflect" : "-dest=127.0.0.1:" + std::to_string(sock.Port())},
                     opts);
    if (!child.ok()) return child.error();
    const auto portLine = (*child)->ReadLine(milliseconds(5000));
    if (!portLine || portLine->rfind("port ", 0) != 0) {
      return Error::New("the baseline forwarder did not start");
    }
    // substr(5) skips "port ", so "port 40123" gives 40123.
    Forwarder f{std::move(*child), Target{static_cast<uint16_t>(std::stoi(portLine->substr(5))), -1,
                                          reflect ? Delivery::kSameEnd : Delivery::kLoopback}};
    f.target.pid = f.child->Pid();
    if (Error err = WaitForForwarder(sock, f.target, milliseconds(5000)); err) return err;
    return f;
  };
  auto baselineRes = startForwarder(false);
  auto reflectorRes = startForwarder(true);
  if (!baselineRes.ok() || !reflectorRes.ok()) {
    // The first failing forwarder's error is reported.
    say("baseline: " + (baselineRes.ok() ? reflectorRes.error() : baselineRes.error()).Message());
    return 1;
  }
  Child& baseline = *baselineRes->child;
  const Target baseTarget = baselineRes->target;
  const Target reflectTarget = reflectorRes->target;

  utsname un{};
  uname(&un);
  // The settings and machine parts are fixed here; groups, runs and points are appended by the
  // loops below.
  json doc = {{"settings",
               {{"measure_ms", o.measureMs},
                {"warmup_ms", o.warmupMs},
                {"drain_ms", o.drainMs},
                {"reps", o.reps},
                {"window", o.window},
                {"pin", o.pin},
                {"batch", kBatch},
                {"mode", o.mode}}},
              {"machine",
               {{"cpus", std::thread::hardware_concurrency()},
                {"kernel", std::string(un.release)},
                {"ticks_per_second", TicksPerSecond()}}},
              {"groups", json::array()},
              {"runs", json::array()},
              {"points", json::array()}};
  int status = 0;

  for (size_t g = 0; g < pairCounts.size(); g++) {
    // A different salt per group gives each group its own CIDs.
    const auto pairs =
        MakePairs(static_cast<uint32_t>(pairCounts[g]), static_cast<uint32_t>(g + 1));
    auto rut = startRelay(o, o.mode, sock, pairs, g);
    std::string fallbackReason;
    // The harness is tried only with -fallback and only for the connection timeout; other errors
    // are not retried.
    if (!rut.ok() && o.fallback && rut.error().Is(kNotConnected)) {
      fallbackReason = rut.error().Message();
      say("pairs=" + std::to_string(pairs.size()) + ": " + fallbackReason +
          "; falling back to the data-plane harness");
      rut = startRelay(o, "dataplane", sock, pairs, g);
    }
    // The failed group is recorded with its error, and the next pair count is tried.
    if (!rut.ok()) {
      say("pairs=" + std::to_string(pairs.size()) + ": " + rut.error().Message());
      doc["groups"].push_back({{"pairs", pairs.size()}, {"error", rut.error().Message()}});
      status = 1;
      continue;
    }
    json group = rut->info;
    if (!fallbackReason.empty()) group["fallback_reason"] = fallbackReason;

    for (int64_t size : sizes) {
      LoadSettings s;
      s.payload = static_cast<size_t>(size);
      s.window = static_cast<size_t>(o.window);
      s.warmup = milliseconds(o.warmupMs);
      s.measure = milliseconds(o.measureMs);
      s.drain = milliseconds(o.drainMs);
      // With -pin, the generator's sender and receiver run on CPU 0.
      if (o.pin) s.senderCPU = s.receiverCPU = 0;
      double baselineMax = 0;
      // "max" must run before "half", whose rate comes from the baseline's maximal rate.
      for (const char* load : {"max", "half"}) {
        const bool half = std::string_view(load) == "half";
        // A rate of 0 means no pacing, limited only by the window; for example, a baseline maximum
        // of 800,000/s gives an offered rate of 400,000/s at half.
        s.rate = half ? baselineMax / 2 : 0;
        // Targets: 0 baseline, 1 relay, 2 reflector (maximal load only).
        Sum sums[3];
        static const char* const kNames[] = {"baseline", "relay", "reflector"};
        const int targets = half ? 2 : 3;
        bool failed = false;
        for (int64_t rep = 0; rep < o.reps && !failed; rep++) {
          // Alternating order: baseline first on even repetitions, last on
          // odd ones (B R X, X R B, …), so drifts fall on all alike.
          for (int k = 0; k < targets; k++) {
            // With three targets, even repetitions run 0, 1, 2 and odd ones 2, 1, 0; with two, the
            // orders are 0, 1 and 1, 0.
            const int which = (rep % 2 == 0) ? k : targets - 1 - k;
            const Target& t = which == 0 ? baseTarget : which == 1 ? rut->target : reflectTarget;
            auto r = RunLoad(sock, t, pairs, s);
            if (!r.ok()) {
              say("run failed: " + r.error().Message());
              // A failed run ends the repetitions and both loads for this size, without a point,
              // and the next size follows.
              failed = true;
              status = 1;
              break;
            }
            sums[which].add(*r);
            json run = resultJSON(*r);
            run["pairs"] = pairs.size();
            run["size"] = size;
            run["load"] = load;
            run["target"] = kNames[which];
            run["rep"] = rep;
            run["offered_rate"] = s.rate;
            doc["runs"].push_back(run);
          }
        }
        if (failed) break;
        // Taken from the baseline's totals over all repetitions.
        if (!half) baselineMax = sums[0].rate();
        json point = {{"pairs", pairs.size()},
                      {"size", size},
                      {"load", load},
                      {"offered_rate", s.rate},
                      {"baseline", sums[0].toJSON()},
                      {"relay", sums[1].toJSON()},
                      {"ratio", sums[0].rate() > 0 ? sums[1].rate() / sums[0].rate() : 0}};
        if (!half) {
          point["reflector"] = sums[2].toJSON();
          point["ratio_reflector"] = sums[2].rate() > 0 ? sums[1].rate() / sums[2].rate() : 0;
        }
        // snprintf cuts off anything longer than 255 characters.
        char line[256];
        std::snprintf(line, sizeof line,
                      "pairs=%zu size=%lld %s: baseline %.0f/s relay %.0f/s ratio %.3f; p99 "
                      "%.1f/%.1f us; cpu %.0f/%.0f ns/dgram",
                      pairs.size(), static_cast<long long>(size), load, sums[0].rate(),
                      sums[1].rate(), point["ratio"].get<double>(),
                      sums[0].latency.Quantile(0.99) / 1e3, sums[1].latency.Quantile(0.99) / 1e3,
                      point["baseline"]["cpu_ns_per_datagram"].get<double>(),
                      point["relay"]["cpu_ns_per_datagram"].get<double>());
        say(line);
        doc["points"].push_back(point);
      }
    }
    // The high-water mark after all sizes, in contrast to the idle values read after setup.
    group["peak_rss_kib"] = ProcessStatusKiB(rut->target.pid, "VmHWM").value_or(0);
    doc["groups"].push_back(group);
    // The backend's stdin is closed before it is stopped.
    rut->relay->Stop();
    if (rut->backend) {
      rut->backend->CloseStdin();
      rut->backend->Stop();
    }
  }
  // Read before Stop, while the process still exists.
  doc["baseline_peak_rss_kib"] = ProcessStatusKiB(baseline.Pid(), "VmHWM").value_or(0);
  baseline.Stop();
  reflectorRes->child->Stop();

  doc["elapsed_seconds"] =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The file is written only at the end, so an interrupted run leaves none. Checking the stream
  // catches a failed open as well as a failed write.
  std::ofstream f(o.out);
  f << doc.dump(2) << "\n";
  if (!f) {
    say("cannot write " + o.out);
    return 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // An interrupted run (Ctrl-C, or bench.sh's time limit) takes its
  // children with it.
  for (int sig : {SIGINT, SIGTERM}) {
    // After killing the children, the handler restores the default action and raises the signal
    // again, so the process ends by that signal.
    std::signal(sig, [](int s) {
      KillAllChildren();
      std::signal(s, SIG_DFL);
      std::raise(s);
    });
  }
  Options o;
  flags::FlagSet fs("velto-loadgen");
  fs.String("relay", &o.relay, "build/velto-relay", "the relay binary");
  fs.String("backend", &o.backend, "tools/dev_backend.py", "the development backend");
  fs.String("python", &o.python, "/usr/bin/python3", "the Python interpreter for the backend");
  fs.String("baseline", &o.baseline, "build/bench/velto-baseline-forwarder",
            "the baseline forwarder binary");
  fs.String("dataplane", &o.dataplane, "build/bench/velto-bench-dataplane",
            "the data-plane harness (mode dataplane)");
  fs.String("mode", &o.mode, "relay",
            "relay: the relay binary with the development backend; dataplane: the data-plane "
            "harness with the pairs' CIDs made ready up front");
  fs.String("sizes", &o.sizes, "64,512,1200", "payload sizes in bytes, comma-separated");
  fs.String("pairs", &o.pairs, "1,100,10000", "pair counts, comma-separated");
  fs.String("out", &o.out, "loadgen.json", "where to write the results");
  fs.String("logs", &o.logs, ".", "directory for the children's logs");
  fs.Int("measure-ms", &o.measureMs, 600, "measured interval of each run");
  fs.Int("warmup-ms", &o.warmupMs, 200, "unmeasured lead-in of each run");
  fs.Int("drain-ms", &o.drainMs, 150, "wait for late datagrams after each run");
  fs.Int("reps", &o.reps, 4, "runs per target and setting, alternating the order");
  fs.Int("window", &o.window, 1024, "datagrams in flight at most");
  fs.Int("setup-timeout-s", &o.setupTimeoutS, 90, "limit for registering all pairs");
  fs.Int("connect-timeout-s", &o.connectTimeoutS, 15,
         "limit for the relay's control connection to come up");
  fs.Bool("fallback", &o.fallback, false,
          "in mode relay, use the data-plane harness when the relay's control connection "
          "does not come up");
  fs.Bool("pin", &o.pin, false, "forwarders on CPU 1, the generator's threads on CPU 0");
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // -help exits with 0 and other flag errors with 2.
  if (Error err = fs.Parse(args); err) return err.Is(flags::kErrHelp) ? 0 : 2;
  // Only the two modes that startRelay handles are accepted.
  if (o.mode != "relay" && o.mode != "dataplane") {
    say("-mode must be relay or dataplane");
    return 2;
  }
  return run(o);
}
