/*
 * Computes memory use from /proc/meminfo read through the OS interface: parseProcMeminfo picks the
 * two figures out of the text, and MemoryUsedPercent turns them into a rounded share, reporting
 * read and parse failures as errors.
 */
#include "main-relay/systemstats/memory.h"

#include "main-relay/systemstats/fields.h"
#include "main-relay/systemstats/percent.h"

namespace velto::systemstats {

namespace {
constexpr const char* kProcMeminfo = "/proc/meminfo";
}  // namespace

std::optional<meminfo> parseProcMeminfo(std::string_view text) {
  meminfo m;
  bool haveTotal = false;
  bool haveAvailable = false;
  forEachLine(text, [&](std::string_view line) {
    std::string_view name;
    std::string_view number;
    size_t n = 0;
    // Keeps only the first two fields; returning false after the second stops the split, so the
    // unit is never read.
    forEachField(line, [&](std::string_view f) {
      (n == 0 ? name : number) = f;
      return ++n < 2;
    });
    // Blank lines and lines with a single field are skipped.
    if (n < 2) return;
    const std::optional<uint64_t> v = parseDecimalU64(number);
    if (!v) return;
    if (name == "MemTotal:") {
      m.total = *v;
      haveTotal = true;
    } else if (name == "MemAvailable:") {
      m.available = *v;
      haveAvailable = true;
    }
  });
  if (!haveTotal || !haveAvailable) return std::nullopt;
  return m;
}

Result<double> MemoryUsedPercent(const OS& os) {
  Result<std::string> text = os.ReadFile(kProcMeminfo);
  if (!text) return Error::Wrap(std::string("read ") + kProcMeminfo, text.error());
  const std::optional<meminfo> m = parseProcMeminfo(*text);
  if (!m) return Error::New("parse /proc/meminfo: MemTotal or MemAvailable not found");
  // Example: MemTotal 8000000 and MemAvailable 2000000 give 0.75 before rounding.
  if (m->total == 0 || m->available > m->total) return 0.0;
  return roundPercent(static_cast<double>(m->total - m->available) / static_cast<double>(m->total));
}

}  // namespace velto::systemstats
