/*
 * Drives UDP load over loopback through a forwarder and measures what comes back. Open creates the
 * one socket that every other function here uses. WaitForForwarder probes until the forwarder
 * answers, and SetupPairs registers and verifies each pair. RunLoad runs a sender thread and a
 * receiver thread on that socket along one monotonic timeline (start, m0, m1, stop). The threads
 * share only the received count, a failure flag and the send errno. RunLoad samples /proc at m0
 * and m1 and turns the differences into CPU, drop and per-thread figures.
 */
#include "load/traffic.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "load/histogram.h"
#include "load/proc.h"

namespace velto::bench {

namespace {

// Room for any datagram the generator expects back (1200-byte records at
// most in the matrix); longer ones arrive truncated, which is fine.
constexpr size_t kRecvBufSize = 2048;

// Uses the same clock that records carry as their send time and that sleepUntilNs waits on, so
// latencies and deadlines compare directly.
uint64_t monoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The deadline is absolute, so an interrupted sleep can be reissued unchanged. clock_nanosleep
// returns the error number rather than setting errno.
void sleepUntilNs(uint64_t t) {
  timespec ts{static_cast<time_t>(t / 1000000000u), static_cast<long>(t % 1000000000u)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// A negative cpu leaves affinity alone. A failure to set affinity is ignored.
void pinThread(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

sockaddr_in targetAddr(const Target& t) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(t.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// 32 send slots: each a buffer, its iovec, the forwarder's address and an
// IP_PKTINFO control message that picks the source address.
struct SendBatch {
  // Each slot's header points into this object's own arrays and dest, so the batch must stay where
  // it was built. The buffers start zeroed.
  explicit SendBatch(size_t bufSize, const sockaddr_in& to)
      : size(bufSize), bufs(new uint8_t[kBatch * bufSize]()), dest(to) {
    for (size_t i = 0; i < kBatch; i++) {
      iov[i] = {&bufs[i * size], size};
      mmsghdr& m = msgs[i];
      std::memset(&m, 0, sizeof m);
      m.msg_hdr.msg_name = &dest;
      m.msg_hdr.msg_namelen = sizeof dest;
      m.msg_hdr.msg_iov = &iov[i];
      m.msg_hdr.msg_iovlen = 1;
      m.msg_hdr.msg_control = ctl[i];
      m.msg_hdr.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
      cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    }
  }
  std::span<uint8_t> buf(size_t i) { return {&bufs[i * size], size}; }
  void setSource(size_t i, in_addr src) {
    in_pktinfo pi{};
    // On sendmsg, ipi_spec_dst selects the local source address; ipi_ifindex 0 leaves the
    // interface to routing.
    pi.ipi_spec_dst = src;
    std::memcpy(CMSG_DATA(CMSG_FIRSTHDR(&msgs[i].msg_hdr)), &pi, sizeof pi);
  }
  // Sets slot i to send bytes (a copy when it is not the slot's own buffer).
  void setPayload(size_t i, std::span<const uint8_t> bytes) {
    // Bytes beyond the slot size are cut off. The sender writes in place through buf(i), so no
    // copy happens and iov_len keeps the full slot size.
    const size_t n = std::min(bytes.size(), size);
    if (bytes.data() != &bufs[i * size]) std::memcpy(&bufs[i * size], bytes.data(), n);
    iov[i].iov_len = n;
  }
  // Sends slots 0 … n−1, repeating after partial sends. False on an error.
  bool send(int fd, size_t n) {
    size_t done = 0;
    while (done < n) {
      // sendmmsg returns how many messages went out, and the next call starts at the first unsent
      // one. With n = 32 and 20 sent, the retry sends msgs[20] through msgs[31].
      const int r = sendmmsg(fd, &msgs[done], static_cast<unsigned>(n - done), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += static_cast<size_t>(r);
    }
    return true;
  }

  const size_t size;
  std::unique_ptr<uint8_t[]> bufs;
  sockaddr_in dest;
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  alignas(cmsghdr) uint8_t ctl[kBatch][CMSG_SPACE(sizeof(in_pktinfo))];
};

// 32 receive slots, each with its source address and the destination
// address that IP_PKTINFO reports.
struct RecvBatch {
  RecvBatch() : bufs(new uint8_t[kBatch * kRecvBufSize]) { reset(); }
  void reset() {
    for (size_t i = 0; i < kBatch; i++) {
      iov[i] = {&bufs[i * kRecvBufSize], kRecvBufSize};
      mmsghdr& m = msgs[i];
      std::memset(&m, 0, sizeof m);
      m.msg_hdr.msg_name = &from[i];
      m.msg_hdr.msg_namelen = sizeof from[i];
      m.msg_hdr.msg_iov = &iov[i];
      m.msg_hdr.msg_iovlen = 1;
      m.msg_hdr.msg_control = ctl[i];
      m.msg_hdr.msg_controllen = sizeof ctl[i];
    }
  }
  // Receives up to 32 datagrams; flags as for recvmmsg. −1 with errno set.
  int recv(int fd, int flags) {
    for (size_t i = 0; i < kBatch; i++) {
      // The kernel overwrites these lengths on each receive, so they are restored first; otherwise
      // a later datagram could get truncated address or control data.
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_controllen = sizeof ctl[i];
    }
    return recvmmsg(fd, msgs, kBatch, flags, nullptr);
  }
  std::span<const uint8_t> data(size_t i) const {
    // The length is clamped to the slot size.
    return {&bufs[i * kRecvBufSize], std::min<size_t>(msgs[i].msg_len, kRecvBufSize)};
  }
  // The address datagram i was sent to (0.0.0.0 when unknown).
  in_addr destination(size_t i) {
    // Scans every control message; the 64 spare bytes in ctl leave room for ones other than
    // IP_PKTINFO.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr;
         c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        return pi.ipi_addr;
      }
    }
    // No destination can match a zero address, so the receiver counts such a datagram as
    // misdelivered.
    return in_addr{};
  }

  std::unique_ptr<uint8_t[]> bufs;
  iovec iov[kBatch];
  sockaddr_in from[kBatch];
  mmsghdr msgs[kBatch];
  alignas(cmsghdr) uint8_t ctl[kBatch][CMSG_SPACE(sizeof(in_pktinfo)) + 64];
};

bool waitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  // Both a timeout and a poll error give false.
  return ::poll(&p, 1, timeoutMs) > 0;
}

// Everything the two load threads share.
struct Shared {
  // Relaxed ordering is enough, because the count only throttles the sender's window and no other
  // data is handed over through it.
  std::atomic<uint64_t> received{0};  // every datagram the receiver got
  std::atomic<bool> failed{false};
  // The sender writes this before setting failed, and RunLoad reads it only after joining.
  int sendErrno = 0;
};

// Written only by the sender thread; read after the join.
struct SenderTotals {
  uint64_t sentInWindow = 0;
  uint64_t writeOffs = 0;
};

struct ReceiverTotals {
  uint64_t delivered = 0;
  uint64_t deliveredBytes = 0;
  // Counted by send time (in [m0, m1)), even when the datagram arrives in the drain period;
  // delivered is counted by arrival time instead.
  uint64_t deliveredOfSent = 0;
  uint64_t misdelivered = 0;
  LatencyHistogram latency;
};

// Each pass paces to the rate, waits for room in the window, fills all 32 slots and sends them,
// until m1.
void sender(int fd, const Target& target, std::span<const Pair> pairs, const LoadSettings& s,
            uint64_t startNs, uint64_t m0, uint64_t m1, Shared& shared, SenderTotals& out) {
  pinThread(s.senderCPU);
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);  // 1 µs: pace batches closely
  SendBatch batch(s.payload, targetAddr(target));
  for (size_t i = 0; i < kBatch; i++) InitRecord(batch.buf(i));

  // Each pair has two flows, one per direction, and the slots take them in turn across all pairs.
  const uint32_t flows = static_cast<uint32_t>(pairs.size() * 2);
  uint32_t flow = 0;
  uint64_t seq = 0;
  uint64_t sentTotal = 0;
  uint64_t writtenOff = 0;
  // The gap between batches: rate 320000 gives 1e9 × 32 / 320000 = 100000 ns.
  const double batchNs = s.rate > 0 ? 1e9 * kBatch / s.rate : 0;
  uint64_t paceStart = startNs;
  uint64_t batchNo = 0;
  // The slot of each flow's source in the control messages changes with
  // every datagram; the CIDs and sources are looked up per datagram.
  for (;;) {
    uint64_t now = monoNs();
    if (now >= m1) break;
    if (batchNs > 0) {
      // Due times are offsets from paceStart, so small oversleeps don't add up over a run.
      uint64_t due = paceStart + static_cast<uint64_t>(batchNs * static_cast<double>(batchNo));
      if (due > now) {
        sleepUntilNs(due);
        now = monoNs();
      } else if (now - due > static_cast<uint64_t>(batchNs * 8)) {
        // Far behind (the sender was not scheduled): start the schedule
        // afresh instead of bursting to catch up.
        paceStart = now;
        batchNo = 0;
      }
      batchNo++;
    }
    if (s.window > 0) {
      uint64_t lastProgressNs = now;
      uint64_t lastReceived = shared.received.load(std::memory_order_relaxed);
      // In flight means sent, minus written off, minus received. The min keeps the unsigned
      // difference from wrapping when received runs ahead, since it also counts foreign datagrams.
      // With window 1024, 1024 sent and 32 received: 992 + 32 is not above 1024, so the batch goes
      // out.
      while (sentTotal - writtenOff - std::min(sentTotal - writtenOff, lastReceived) + kBatch >
             s.window) {
        const uint64_t t = monoNs();
        if (t >= m1) break;
        const uint64_t r = shared.received.load(std::memory_order_relaxed);
        if (r != lastReceived) {
          lastReceived = r;
          lastProgressNs = t;
        } else if (t - lastProgressNs >
                   static_cast<uint64_t>(
                       std::chrono::duration_cast<std::chrono::nanoseconds>(s.stallTimeout)
                           .count())) {
          // Nothing came back for a while: what is in flight is lost.
          writtenOff = sentTotal - std::min(sentTotal, r);
          // Writing off sets the in-flight count to zero, so sending resumes at once.
          out.writeOffs++;
          break;
        }
        timespec pause{0, 20000};  // 20 µs
        nanosleep(&pause, nullptr);
      }
      // Waiting may have passed m1; the fresh time also becomes the send stamp of every record in
      // this batch.
      now = monoNs();
      if (now >= m1) break;
    }
    for (size_t i = 0; i < kBatch; i++) {
      const Pair& p = pairs[FlowPair(flow)];
      // seq increases across all flows, and all 32 records of a batch carry the same sentNs.
      WriteRecord(batch.buf(i), p.cid, seq++, RecordFields{flow, now, RecordKind::kLoad});
      batch.setSource(i, SourceOf(p, flow));
      if (++flow == flows) flow = 0;
    }
    if (!batch.send(fd, kBatch)) {
      // errno is read straight after the failed sendmmsg, before any other call can change it.
      shared.sendErrno = errno;
      shared.failed.store(true);
      return;
    }
    sentTotal += kBatch;
    // Batches stamped in [m0, m1) count as sent, because the loop exits at m1.
    if (now >= m0) out.sentInWindow += kBatch;
  }
}

// MSG_WAITFORONE blocks for the first datagram and then takes whatever is queued without waiting.
// The socket's 10 ms receive timeout brings the loop back to the stop check.
void receiver(int fd, const Target& target, std::span<const Pair> pairs, const LoadSettings& s,
              uint64_t m0, uint64_t m1, uint64_t stopNs, Shared& shared, ReceiverTotals& out) {
  pinThread(s.receiverCPU);
  RecvBatch batch;
  const uint32_t flows = static_cast<uint32_t>(pairs.size() * 2);
  const in_addr loopback{htonl(INADDR_LOOPBACK)};
  for (;;) {
    const int n = batch.recv(fd, MSG_WAITFORONE);
    const uint64_t now = monoNs();
    if (n > 0) {
      for (int i = 0; i < n; i++) {
        const auto f = ReadRecord(batch.data(static_cast<size_t>(i)));
        // Probe replies, verify records and anything unreadable count as misdelivered.
        if (!f || f->kind != RecordKind::kLoad || f->flow >= flows) {
          out.misdelivered++;
          continue;
        }
        const Pair& pair = pairs[FlowPair(f->flow)];
        const in_addr want = target.delivery == Delivery::kOtherEnd  ? DestinationOf(pair, f->flow)
                             : target.delivery == Delivery::kSameEnd ? SourceOf(pair, f->flow)
                                                                     : loopback;
        // A record that arrives at the wrong address still counts in the delivered and latency
        // figures below.
        if (batch.destination(static_cast<size_t>(i)).s_addr != want.s_addr) out.misdelivered++;
        if (f->sentNs >= m0 && f->sentNs < m1) {
          out.deliveredOfSent++;
          out.latency.Record(now > f->sentNs ? now - f->sentNs : 0);
        }
        if (now >= m0 && now < m1) {
          out.delivered++;
          out.deliveredBytes += batch.msgs[i].msg_len;
        }
      }
      // Every datagram, misdelivered ones included, frees room in the sender's window.
      shared.received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // sendErrno stays 0 here, so RunLoad reports EIO.
      shared.failed.store(true);
      return;
    }
    // Checked after every return, timeouts included, so the thread ends within about 10 ms of
    // stopNs.
    if (now >= stopNs) return;
  }
}

// Counters read at one moment; RunLoad uses only the differences between the sample at m0 and the
// one at m1.
struct Sample {
  uint64_t forwarderTicks = 0;
  uint64_t selfTicks = 0;
  MachineCPU machine;
  uint64_t forwarderDrops = 0;
  uint64_t generatorDrops = 0;
  std::map<std::string, uint64_t> threads;
};

// Without a pid the forwarder fields stay zero, and any read that fails also counts as zero.
Sample sample(const Target& target, uint16_t genPort) {
  Sample s;
  if (target.pid > 0) {
    s.forwarderTicks = ProcessCPUTicks(target.pid).value_or(0);
    s.threads = ThreadCPUTicks(target.pid);
  }
  s.selfTicks = ProcessCPUTicks(getpid()).value_or(0);
  s.machine = ReadMachineCPU().value_or(MachineCPU{});
  s.forwarderDrops = UDPSocketDrops(target.port).value_or(0);
  s.generatorDrops = UDPSocketDrops(genPort).value_or(0);
  return s;
}

int64_t ns(milliseconds d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

Result<std::unique_ptr<GeneratorSocket>> GeneratorSocket::Open(int bufferBytes) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno("socket", errno);
  std::unique_ptr<GeneratorSocket> guard;
  const int one = 1;
  // IP_PKTINFO is required, because the receiver and set-up read each datagram's destination from
  // it.
  if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) {
    const int e = errno;
    ::close(fd);
    return Error::FromErrno("setsockopt IP_PKTINFO", e);
  }
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}}) {
    // The FORCE options need privilege. On failure the plain option is tried, which the kernel
    // caps at its limits, and its result is not checked.
    if (setsockopt(fd, SOL_SOCKET, force, &bufferBytes, sizeof bufferBytes) != 0) {
      setsockopt(fd, SOL_SOCKET, plain, &bufferBytes, sizeof bufferBytes);
    }
  }
  // The receiver wakes up at least this often to see whether its time is up.
  timeval tv{0, 10000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Binding port 0 lets the system choose a port, and getsockname reads back the one it picked.
  socklen_t len = sizeof any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return Error::FromErrno("bind", e);
  }
  return std::unique_ptr<GeneratorSocket>(new GeneratorSocket(fd, ntohs(any.sin_port)));
}

// Closes the socket, so Fd() must not be used after destruction.
GeneratorSocket::~GeneratorSocket() { ::close(fd_); }

Result<LoadResult> RunLoad(GeneratorSocket& sock, const Target& target, std::span<const Pair> pairs,
                           const LoadSettings& settings) {
  if (pairs.empty()) return Error::New("no pairs");
  // The payload must hold a record (kMinPayload) and fit one receive slot.
  if (settings.payload < kMinPayload || settings.payload > kRecvBufSize) {
    return Error::New("payload size out of range");
  }
  // Leftovers of an earlier run would count as misdelivered.
  RecvBatch drainer;
  // Drains without blocking until nothing is left.
  while (drainer.recv(sock.Fd(), MSG_DONTWAIT) > 0) {
  }

  // Warmup 300, measure 1000 and drain 200 ms give m0 = start + 300 ms, m1 = m0 + 1000 ms and stop
  // = m1 + 200 ms.
  const uint64_t start = monoNs() + 5000000;  // 5 ms for the threads to start
  const uint64_t m0 = start + static_cast<uint64_t>(ns(settings.warmup));
  const uint64_t m1 = m0 + static_cast<uint64_t>(ns(settings.measure));
  const uint64_t stop = m1 + static_cast<uint64_t>(ns(settings.drain));
  Shared shared;
  SenderTotals sent;
  auto received = std::make_unique<ReceiverTotals>();
  // The receiver starts first so it is already reading when the first batch goes out.
  std::thread rx(
      [&] { receiver(sock.Fd(), target, pairs, settings, m0, m1, stop, shared, *received); });
  sleepUntilNs(start);
  std::thread tx([&] { sender(sock.Fd(), target, pairs, settings, start, m0, m1, shared, sent); });

  sleepUntilNs(m0);
  // a0 and b0 are taken after each sample, and their difference is the wall time that the core
  // figures divide by.
  const Sample a = sample(target, sock.Port());
  const uint64_t a0 = monoNs();
  sleepUntilNs(m1);
  const Sample b = sample(target, sock.Port());
  const uint64_t b0 = monoNs();
  // Neither thread is signalled: the sender ends at m1 and the receiver at stop.
  tx.join();
  rx.join();
  if (shared.failed.load()) {
    return Error::FromErrno("load traffic", shared.sendErrno != 0 ? shared.sendErrno : EIO);
  }

  LoadResult r;
  // Rates use the planned interval; the core figures use the measured wall time.
  r.seconds = static_cast<double>(m1 - m0) / 1e9;
  r.sent = sent.sentInWindow;
  r.delivered = received->delivered;
  r.deliveredOfSent = received->deliveredOfSent;
  r.misdelivered = received->misdelivered;
  r.rate = static_cast<double>(r.delivered) / r.seconds;
  r.mbps = static_cast<double>(received->deliveredBytes) * 8 / r.seconds / 1e6;
  r.loss =
      r.sent > 0 ? 1.0 - static_cast<double>(r.deliveredOfSent) / static_cast<double>(r.sent) : 0;
  r.p50 = received->latency.Quantile(0.50);
  r.p99 = received->latency.Quantile(0.99);
  r.p999 = received->latency.Quantile(0.999);
  // At 100 ticks per second one tick is 1e7 ns.
  const double tickNs = 1e9 / static_cast<double>(TicksPerSecond());
  const double wallNs = static_cast<double>(b0 - a0);
  const double fwdNs = static_cast<double>(b.forwarderTicks - a.forwarderTicks) * tickNs;
  const double selfNs = static_cast<double>(b.selfTicks - a.selfTicks) * tickNs;
  const double machineNs = static_cast<double>(b.machine.busy - a.machine.busy) * tickNs;
  if (r.delivered > 0) r.forwarderCPUNsPerDatagram = fwdNs / static_cast<double>(r.delivered);
  r.forwarderCores = fwdNs / wallNs;
  r.generatorCores = selfNs / wallNs;
  // Tick rounding can make the parts add up to more than the machine's busy time, so the rest is
  // clamped at zero.
  r.otherCores = std::max(0.0, (machineNs - fwdNs - selfNs) / wallNs);
  r.forwarderDrops = b.forwarderDrops - a.forwarderDrops;
  r.generatorDrops = b.generatorDrops - a.generatorDrops;
  if (target.pid > 0) r.peakRSSKiB = ProcessStatusKiB(target.pid, "VmHWM").value_or(0);
  r.writeOffs = sent.writeOffs;
  r.deliveredBytes = received->deliveredBytes;
  r.forwarderCPUNs = fwdNs;
  r.generatorCPUNs = selfNs;
  r.otherCPUNs = std::max(0.0, machineNs - fwdNs - selfNs);
  r.latency = received->latency;
  // Threads seen only at m1 count from zero, and threads gone by m1 are left out.
  for (const auto& [name, ticks] : b.threads) {
    const auto before = a.threads.find(name);
    const uint64_t t0 = before == a.threads.end() ? 0 : before->second;
    if (ticks > t0) r.threadCPUNs[name] = static_cast<double>(ticks - t0) * tickNs;
  }
  return r;
}

Error WaitForForwarder(GeneratorSocket& sock, const Target& target, milliseconds deadline) {
  const sockaddr_in to = targetAddr(target);
  static constexpr uint8_t kProbe[] = {'p', 'r', 'o', 'b', 'e'};
  const auto end = std::chrono::steady_clock::now() + deadline;
  RecvBatch batch;
  while (std::chrono::steady_clock::now() < end) {
    ::sendto(sock.Fd(), kProbe, sizeof kProbe, 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
    // Each wait lasts up to 100 ms, and when nothing arrives the loop sends another probe.
    if (!waitReadable(sock.Fd(), 100)) continue;
    const int n = batch.recv(sock.Fd(), MSG_DONTWAIT);
    for (int i = 0; i < n; i++) {
      const auto d = batch.data(static_cast<size_t>(i));
      const std::string_view text(reinterpret_cast<const char*>(d.data()), d.size());
      // Only a relay sends "probak"; loopback and reflector forwarders are expected to return the
      // probe unchanged.
      if (text == (target.delivery == Delivery::kOtherEnd ? "probak" : "probe")) return {};
    }
  }
  return Error::New("no answer to probe from 127.0.0.1:" + std::to_string(target.port));
}

Result<SetupResult> SetupPairs(GeneratorSocket& sock, const Target& target,
                               std::span<const Pair> pairs, milliseconds deadline) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto end = t0 + deadline;
  // Per pair: 1 registered, 2 client → host verified, 4 host → client verified.
  std::vector<uint8_t> state(pairs.size(), 0);
  // Maps each CID to its pair index; with duplicate CIDs, the later pair wins.
  std::unordered_map<uint64_t, uint32_t> byCID;
  for (uint32_t i = 0; i < pairs.size(); i++) byCID[pairs[i].cid] = i;
  size_t verified = 0;
  SendBatch out(kMinPayload * 2, targetAddr(target));
  RecvBatch in;
  size_t queued = 0;
  SetupResult res;

  auto flush = [&] {
    if (queued > 0 && !out.send(sock.Fd(), queued)) return false;
    queued = 0;
    return true;
  };
  // Copies the bytes into the next slot and sends the whole batch once 32 slots are full.
  auto queue = [&](std::span<const uint8_t> bytes, in_addr src) {
    out.setPayload(queued, bytes);
    out.setSource(queued, src);
    if (++queued == kBatch) return flush();
    return true;
  };
  // Takes in whatever arrives until quietMs pass without a datagram.
  auto collect = [&](int quietMs) {
    while (waitReadable(sock.Fd(), quietMs)) {
      const int n = in.recv(sock.Fd(), MSG_DONTWAIT);
      for (int i = 0; i < n; i++) {
        const auto d = in.data(static_cast<size_t>(i));
        const in_addr dst = in.destination(static_cast<size_t>(i));
        // A ClientHello that reaches the pair's host address marks the pair registered.
        if (const auto cid = ClientHelloCID(d)) {
          const auto it = byCID.find(*cid);
          if (it != byCID.end() && pairs[it->second].host.s_addr == dst.s_addr) {
            state[it->second] |= 1;
          }
          continue;
        }
        const auto f = ReadRecord(d);
        if (!f || f->kind != RecordKind::kVerify || f->flow >= pairs.size() * 2) continue;
        const uint32_t p = FlowPair(f->flow);
        // A verify record counts only if it arrived at the flow's destination.
        if (DestinationOf(pairs[p], f->flow).s_addr != dst.s_addr) continue;
        const uint8_t bit = FlowFromClient(f->flow) ? 2 : 4;
        if ((state[p] & bit) == 0) {
          state[p] |= bit;
          // verified goes up once per pair, when all three bits are set.
          if (state[p] == 7) verified++;
        }
      }
    }
  };

  // One buffer serves every verify record; queue copies it into a slot, so rewriting it for the
  // next flow is fine.
  std::vector<uint8_t> record(kMinPayload);
  InitRecord(record);
  // Registrations and verification records go out in chunks, so that the
  // relay's receive buffer never overflows in set-up.
  constexpr size_t kChunk = 512;
  while (verified < pairs.size()) {
    if (std::chrono::steady_clock::now() >= end) break;
    res.rounds++;
    const size_t before = verified;
    size_t inChunk = 0;
    for (uint32_t i = 0; i < pairs.size(); i++) {
      const Pair& p = pairs[i];
      if (state[i] == 7) continue;
      // The host's "heyyy" is queued before the ClientHello, so both go out in that order, in one
      // batch or in consecutive ones.
      if ((state[i] & 1) == 0) {
        if (!queue(HeyyyDatagram(p.cid), p.host)) return Error::FromErrno("sendmmsg", errno);
        if (!queue(ClientHelloDatagram(p.cid), p.client))
          return Error::FromErrno("sendmmsg", errno);
      } else {
        for (uint32_t flow : {2 * i, 2 * i + 1}) {
          if (state[i] & (FlowFromClient(flow) ? 2 : 4)) continue;
          WriteRecord(record, p.cid, 0, RecordFields{flow, 0, RecordKind::kVerify});
          if (!queue(record, SourceOf(p, flow))) return Error::FromErrno("sendmmsg", errno);
        }
      }
      // Every 512 pairs, queued datagrams are sent and replies are taken in until 2 ms pass
      // quietly.
      if (++inChunk == kChunk) {
        if (!flush()) return Error::FromErrno("sendmmsg", errno);
        collect(2);
        inChunk = 0;
      }
    }
    if (!flush()) return Error::FromErrno("sendmmsg", errno);
    // At the end of each round, replies are collected until 20 ms pass with none.
    collect(20);
    // Nothing moved: the relay has not received the pairs' offers and
    // answers yet. Give the control connection time.
    if (verified == before) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Counts pairs with the registered bit set, whether or not they were verified.
  for (uint8_t s : state) res.registered += (s & 1);
  res.verified = verified;
  res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (verified < pairs.size()) {
    return Error::New("set-up incomplete: " + std::to_string(res.registered) + " of " +
                      std::to_string(pairs.size()) + " pairs registered, " +
                      std::to_string(verified) + " verified");
  }
  return res;
}

}  // namespace velto::bench
