/*
 * Computes how full the root file system is through the OS interface, so tests can supply the
 * block counts.
 */
#include "main-relay/systemstats/disk.h"

#include "main-relay/systemstats/percent.h"

namespace velto::systemstats {

namespace {
constexpr const char* kRootPath = "/";
}  // namespace

Result<double> DiskUsedPercent(const OS& os) {
  FsBlocks fs;
  if (const int code = os.Statfs(kRootPath, fs); code != 0) {
    return Error::FromErrno(std::string("statfs ") + kRootPath, code);
  }
  // Example: 1000 blocks, 250 available gives 0.75 before rounding.
  if (fs.blocks == 0 || fs.available > fs.blocks) return 0.0;
  return roundPercent(static_cast<double>(fs.blocks - fs.available) /
                      static_cast<double>(fs.blocks));
}

}  // namespace velto::systemstats
