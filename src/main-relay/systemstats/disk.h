// Share of the root file system's blocks in use, from statfs("/").
#pragma once

#include "base/error.h"
#include "main-relay/systemstats/os.h"

namespace velto::systemstats {

// (blocks - available) / blocks as a percentage with two decimals, where
// available counts only what unprivileged users may take (blocks reserved for
// the superuser count as used). 0 without error when there are no blocks or
// available exceeds them. Error: "statfs /: <strerror>" with Errno() kept.
Result<double> DiskUsedPercent(const OS& os = RealOS());

}  // namespace velto::systemstats
