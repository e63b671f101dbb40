#include "main-relay/systemstats/cpu.h"

#include <algorithm>
#include <array>

#include "main-relay/systemstats/fields.h"
#include "main-relay/systemstats/percent.h"

namespace velto::systemstats {

namespace {

constexpr const char* kProcStat = "/proc/stat";

// user, nice, system, idle, iowait, irq, softirq, steal; the guest columns
// after them are already contained in user and nice.
constexpr size_t kCounted = 8;
constexpr size_t kIdle = 3;
constexpr size_t kIowait = 4;

// A line needs the name and at least user, nice, system and idle.
constexpr size_t kMinFields = 5;

}  // namespace

std::optional<CPUSample> parseProcStatCPULine(std::string_view text) {
  std::optional<CPUSample> result;
  bool decided = false;
  forEachLine(text, [&](std::string_view line) {
    if (decided) return;
    std::array<std::string_view, 1 + kCounted> fields;
    size_t n = 0;
    forEachField(line, [&](std::string_view f) {
      fields[n++] = f;
      return n < fields.size();  // later fields are never read
    });
    if (n < kMinFields || fields[0] != "cpu") return;

    decided = true;
    const size_t numbers = std::min(n - 1, kCounted);
    std::array<uint64_t, kCounted> v{};
    for (size_t i = 0; i < numbers; ++i) {
      const std::optional<uint64_t> x = parseDecimalU64(fields[1 + i]);
      if (!x) return;
      v[i] = *x;
    }
    CPUSample s;
    s.IdleJiffies = v[kIdle] + v[kIowait];
    for (const uint64_t x : v) s.TotalJiffies += x;
    result = s;
  });
  return result;
}

Result<CPUSample> CPUBusySample(const OS& os) {
  Result<std::string> text = os.ReadFile(kProcStat);
  if (!text) return Error::Wrap(std::string("read ") + kProcStat, text.error());
  const std::optional<CPUSample> s = parseProcStatCPULine(*text);
  if (!s) return Error::New("parse /proc/stat: aggregate cpu line not found");
  return *s;
}

double CPUBusyPercent(CPUSample previous, CPUSample current) {
  const uint64_t total = current.TotalJiffies - previous.TotalJiffies;
  const uint64_t idle = current.IdleJiffies - previous.IdleJiffies;
  if (total == 0 || total < idle) return 0;
  return roundPercent(static_cast<double>(total - idle) / static_cast<double>(total));
}

}  // namespace velto::systemstats
