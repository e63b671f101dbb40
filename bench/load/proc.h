// What the benchmark reads from /proc: a process's CPU time and memory
// high-water mark, the machine's CPU time, and the drop counter of a UDP
// socket by its local port.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velto::bench {

// utime + stime of every thread of pid, in clock ticks (/proc/PID/stat
// fields 14 and 15).
std::optional<uint64_t> ProcessCPUTicks(pid_t pid);
// utime + stime per thread of pid, summed by thread name (/proc/PID/task/*).
std::map<std::string, uint64_t> ThreadCPUTicks(pid_t pid);
// Clock ticks per second (sysconf(_SC_CLK_TCK)).
uint64_t TicksPerSecond();

// A "Name:   1234 kB" line of /proc/PID/status (VmHWM, VmRSS), in KiB.
std::optional<uint64_t> ProcessStatusKiB(pid_t pid, std::string_view name);

// The machine's CPU time from the "cpu" line of /proc/stat, in ticks: busy
// (everything but idle and iowait) and total.
struct MachineCPU {
  uint64_t busy = 0;
  uint64_t total = 0;
};
std::optional<MachineCPU> ReadMachineCPU();

// The "drops" column of the UDP socket bound to local port, from
// /proc/net/udp and /proc/net/udp6 (summed when several match).
std::optional<uint64_t> UDPSocketDrops(uint16_t port);

// Parsers of the texts above, exposed for tests.
std::optional<uint64_t> ParseStatCPUTicks(std::string_view stat);
std::optional<uint64_t> ParseStatusKiB(std::string_view status, std::string_view name);
std::optional<MachineCPU> ParseMachineCPU(std::string_view procStat);
// Sums the drops of the rows whose local port is port.
std::optional<uint64_t> ParseUDPDrops(std::string_view table, uint16_t port);

}  // namespace velto::bench
