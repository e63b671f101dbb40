// Feeds arbitrary text to the /proc/stat and /proc/meminfo parsers and checks
// that what they find stays within the figures the text can hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "main-relay/systemstats/cpu.h"
#include "main-relay/systemstats/memory.h"

using namespace velto::systemstats;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = parseProcStatCPULine(text); s) {
    const double p = CPUBusyPercent(CPUSample{}, *s);
    if (!(p >= 0 && p <= 100)) std::abort();
  }
  if (auto m = parseProcMeminfo(text); m) {
    if (text.find("MemTotal:") == std::string_view::npos) std::abort();
  }
  return 0;
}
