// The operating-system calls behind the host metrics, behind one interface so
// that tests can read fixture texts and canned file-system figures instead of
// the live machine.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace velto::systemstats {

// Block counts of a file system, in units of its block size.
struct FsBlocks {
  uint64_t blocks = 0;     // all data blocks
  uint64_t available = 0;  // free blocks that unprivileged users may take
};

class OS {
 public:
  virtual ~OS() = default;
  // The whole content of the file at path. The error is the failed system
  // call ("open <path>: ..." or "read <path>: ...") with its errno kept.
  virtual Result<std::string> ReadFile(const std::string& path) const = 0;
  // Fills out with the figures of the file system holding path and returns
  // 0, or returns the errno code of the failure.
  virtual int Statfs(const std::string& path, FsBlocks& out) const = 0;
};

// The live machine. Stateless; safe from any thread; lives for the process.
const OS& RealOS();

// Reads the file to its end. Files under /proc report a size of 0, so the
// size is never trusted: the content is read until end of file.
Result<std::string> readWholeFile(const std::string& path);

}  // namespace velto::systemstats
