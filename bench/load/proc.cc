/*
 * Reads Linux /proc text files and turns them into counters: CPU ticks of a process and of each of
 * its threads, a memory line of /proc/PID/status, the machine's busy and total CPU ticks, and the
 * drop counts of UDP sockets by local port. Each public reader reads a whole file with readFile
 * and hands the text to the matching Parse function, so tests can feed the parsers fixed text. The
 * parsers share two helpers: fields splits a line on blanks, and number accepts a token only if
 * all of it is digits. Any file or parse failure yields nullopt rather than a partial value.
 */
#include "load/proc.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velto::bench {

namespace {

// Reads the whole file into memory; nullopt when it can't be opened, as happens once a process or
// thread has exited.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs of spaces and tabs count as one separator and empty tokens never appear: "  a\tb  " gives
// {"a", "b"}. The views point into line, so its text must outlive the result.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The whole token must be consumed: "12kB", "" and "-1" all give nullopt. Base 16 serves the port
// column of /proc/net/udp.
std::optional<uint64_t> number(std::string_view s, int base = 10) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<uint64_t> ParseStatCPUTicks(std::string_view stat) {
  // The command name in parentheses may hold spaces: count from the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> f = fields(stat.substr(close + 1));
  // f[0] is field 3 (state), so utime (14) and stime (15) are f[11], f[12].
  if (f.size() < 13) return std::nullopt;
  const auto utime = number(f[11]);
  const auto stime = number(f[12]);
  if (!utime || !stime) return std::nullopt;
  return *utime + *stime;
}

// Finds the first line that starts with name followed directly by ':', so "VmRSS" does not match a
// "VmRSSx:" line. "VmHWM:   1234 kB" gives 1234; the unit token is ignored.
std::optional<uint64_t> ParseStatusKiB(std::string_view status, std::string_view name) {
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    const std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
        line[name.size()] != ':') {
      continue;
    }
    const std::vector<std::string_view> f = fields(line.substr(name.size() + 1));
    // A matching line with no value ends the search instead of looking further.
    if (f.empty()) return std::nullopt;
    return number(f[0]);
  }
  return std::nullopt;
}

std::optional<MachineCPU> ParseMachineCPU(std::string_view procStat) {
  // Only the first line is parsed; with no newline, npos makes substr take the whole text.
  const size_t end = procStat.find('\n');
  const std::vector<std::string_view> f = fields(procStat.substr(0, end));
  // Needs the aggregate "cpu" line with at least four counters; per-CPU lines such as "cpu0" are
  // rejected.
  if (f.size() < 5 || f[0] != "cpu") return std::nullopt;
  MachineCPU out;
  // user nice system idle iowait irq softirq steal (guest time is already
  // inside user and nice).
  for (size_t i = 1; i < f.size() && i <= 8; i++) {
    const auto v = number(f[i]);
    if (!v) return std::nullopt;
    out.total += *v;
    // Columns 4 and 5 are idle and iowait. For "cpu 10 0 5 80 5": total is 100 and busy is 15.
    if (i != 4 && i != 5) out.busy += *v;
  }
  return out;
}

std::optional<uint64_t> ParseUDPDrops(std::string_view table, uint16_t port) {
  std::optional<uint64_t> sum;
  // at points at the newline before each row, and each pass parses the text between that newline
  // and the next. Text with no newline has no rows, so the result is nullopt.
  size_t at = table.find('\n');  // skip the heading
  while (at != std::string_view::npos && at < table.size()) {
    size_t end = table.find('\n', at + 1);
    if (end == std::string_view::npos) end = table.size();
    const std::vector<std::string_view> f = fields(table.substr(at + 1, end - at - 1));
    at = end;
    if (f.size() < 13) continue;
    // f[1] is the local address, "ADDR:PORT" in hex, so "0100007F:1F90" is port 8080.
    const size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    const auto p = number(f[1].substr(colon + 1), 16);
    if (!p || *p != port) continue;
    const auto drops = number(f.back());
    if (!drops) continue;
    // sum stays nullopt when no row matches, which lets callers tell "no such socket" from zero
    // drops.
    sum = sum.value_or(0) + *drops;
  }
  return sum;
}

std::optional<uint64_t> ProcessCPUTicks(pid_t pid) {
  const auto s = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!s) return std::nullopt;
  return ParseStatCPUTicks(*s);
}

// Threads that share a name add up under one key. A thread that exits between the listing and the
// reads is skipped. An unreadable task directory gives an empty map, because ec suppresses the
// exception.
std::map<std::string, uint64_t> ThreadCPUTicks(pid_t pid) {
  std::map<std::string, uint64_t> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const auto stat = readFile(entry.path().string() + "/stat");
    auto comm = readFile(entry.path().string() + "/comm");
    if (!stat || !comm) continue;
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    if (const auto t = ParseStatCPUTicks(*stat)) out[*comm] += *t;
  }
  return out;
}

uint64_t TicksPerSecond() {
  const long t = sysconf(_SC_CLK_TCK);
  // Falls back to 100 ticks per second when sysconf reports an error.
  return t > 0 ? static_cast<uint64_t>(t) : 100;
}

std::optional<uint64_t> ProcessStatusKiB(pid_t pid, std::string_view name) {
  const auto s = readFile("/proc/" + std::to_string(pid) + "/status");
  if (!s) return std::nullopt;
  return ParseStatusKiB(*s, name);
}

std::optional<MachineCPU> ReadMachineCPU() {
  const auto s = readFile("/proc/stat");
  if (!s) return std::nullopt;
  return ParseMachineCPU(*s);
}

std::optional<uint64_t> UDPSocketDrops(uint16_t port) {
  std::optional<uint64_t> sum;
  // Covers IPv4 and IPv6 sockets. The result is nullopt only if neither table has a row for the
  // port.
  for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
    const auto s = readFile(path);
    if (!s) continue;
    if (const auto d = ParseUDPDrops(*s, port)) sum = sum.value_or(0) + *d;
  }
  return sum;
}

}  // namespace velto::bench
