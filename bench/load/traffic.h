// The load generator's traffic: one UDP socket bound to the wildcard address
// sends every pair's datagrams from the pair's own 127.x.y.z source address
// (IP_PKTINFO) and receives what the forwarder sends back to any of them. A
// sender thread and a receiver thread move the datagrams in batches of 32
// (sendmmsg, recvmmsg); the receiver measures one-way latency from the
// monotonic send time that each record carries.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "load/histogram.h"
#include "load/plan.h"

namespace velto::bench {

using std::chrono::milliseconds;

// Datagrams per batched send or receive.
inline constexpr size_t kBatch = 32;

// The generator's socket: AF_INET, bound to 0.0.0.0 on a port of the
// system's choosing, with IP_PKTINFO so that each received datagram tells
// which 127.x.y.z address it was sent to.
class GeneratorSocket {
 public:
  // bufferBytes for SO_RCVBUF and SO_SNDBUF (forced past the sysctl limits
  // when the process may).
  static Result<std::unique_ptr<GeneratorSocket>> Open(int bufferBytes);
  ~GeneratorSocket();
  GeneratorSocket(const GeneratorSocket&) = delete;
  GeneratorSocket& operator=(const GeneratorSocket&) = delete;

  int Fd() const { return fd_; }
  uint16_t Port() const { return port_; }

 private:
  GeneratorSocket(int fd, uint16_t port) : fd_(fd), port_(port) {}
  const int fd_;
  const uint16_t port_;
};

// Where a forwarder sends what it receives, as the receiver checks it.
enum class Delivery {
  kOtherEnd,  // the relay: to the pair's other end
  kLoopback,  // a fixed destination: the generator's socket on 127.0.0.1
  kSameEnd,   // a reflector: back to the datagram's own source
};

// What the generator drives: a forwarder listening on 127.0.0.1.
struct Target {
  uint16_t port = 0;  // the forwarder's UDP port
  pid_t pid = -1;     // its process, for CPU time and memory; -1 = not measured
  // Each datagram must arrive at this address, or it counts as misdelivered.
  Delivery delivery = Delivery::kOtherEnd;
};

struct LoadSettings {
  size_t payload = 64;  // bytes of UDP payload, at least kMinPayload
  // Datagrams per second offered, in batches of 32 evenly spaced; 0 = as
  // fast as the window lets.
  double rate = 0;
  // At most this many datagrams in flight (sent and neither received nor
  // written off); 0 = no limit. In-flight datagrams are written off as lost
  // when nothing has arrived for stallTimeout.
  size_t window = 1024;
  milliseconds stallTimeout{20};
  milliseconds warmup{300};  // sent but not measured
  milliseconds measure{1000};
  milliseconds drain{200};  // after the last send, for late datagrams
  int senderCPU = -1;       // pin the threads; -1 = any CPU
  int receiverCPU = -1;
};

struct LoadResult {
  double seconds = 0;                    // the measured interval
  uint64_t sent = 0;                     // datagrams sent in the interval
  uint64_t delivered = 0;                // datagrams received in the interval
  uint64_t deliveredOfSent = 0;          // of those sent in the interval, how many arrived
  uint64_t misdelivered = 0;             // arrived at the wrong address or as a foreign datagram
  double rate = 0;                       // delivered per second
  double mbps = 0;                       // delivered payload bits per second / 10^6
  double loss = 0;                       // 1 − deliveredOfSent / sent
  uint64_t p50 = 0, p99 = 0, p999 = 0;   // one-way latency of the interval's datagrams, ns
  double forwarderCPUNsPerDatagram = 0;  // forwarder's utime+stime / delivered
  double forwarderCores = 0;             // forwarder's CPU time / interval
  double generatorCores = 0;             // this process's CPU time / interval
  double otherCores = 0;                 // the rest of the machine's busy time / interval
  uint64_t forwarderDrops = 0;           // receive-buffer drops at the forwarder's socket
  uint64_t generatorDrops = 0;           // and at the generator's
  uint64_t peakRSSKiB = 0;               // forwarder's VmHWM after the run
  uint64_t writeOffs = 0;                // window stalls that wrote in-flight datagrams off
  // The raw sums behind the figures above, for adding runs up.
  uint64_t deliveredBytes = 0;
  double forwarderCPUNs = 0, generatorCPUNs = 0, otherCPUNs = 0;
  LatencyHistogram latency;
  // The forwarder's CPU time in the interval per thread name, in ns.
  std::map<std::string, double> threadCPUNs;
};

// Drives pairs' flows through target for warmup + measure (+ drain).
Result<LoadResult> RunLoad(GeneratorSocket& sock, const Target& target, std::span<const Pair> pairs,
                           const LoadSettings& settings);

// Waits until target answers: a relay answers "probe" with "probak"; a
// fixed-destination forwarder sends the probe itself back.
Error WaitForForwarder(GeneratorSocket& sock, const Target& target, milliseconds deadline);

struct SetupResult {
  size_t registered = 0;  // pairs whose ClientHello reached their host
  size_t verified = 0;    // pairs with one record delivered each way
  double seconds = 0;
  size_t rounds = 0;
};

// Registers every pair with the relay (the host's "heyyy", then the
// client's ClientHello, which the relay forwards to the host once both are
// known) and verifies one record each way per pair. Pairs that the relay
// doesn't know yet (their offer and answer still on the way) are retried
// every round until deadline. Fails unless every pair is verified.
Result<SetupResult> SetupPairs(GeneratorSocket& sock, const Target& target,
                               std::span<const Pair> pairs, milliseconds deadline);

}  // namespace velto::bench
