// An OS whose files and file-system figures are set by the test.
#pragma once

#include <cerrno>
#include <map>
#include <string>

#include "main-relay/systemstats/os.h"

namespace velto::systemstats {

struct FakeOS final : OS {
  std::map<std::string, std::string> files;  // missing path: ENOENT from open
  std::map<std::string, Error> fileErrors;   // takes precedence over files
  FsBlocks fs;
  int statfsErrno = 0;
  mutable std::string lastStatfsPath;

  Result<std::string> ReadFile(const std::string& path) const override {
    if (auto it = fileErrors.find(path); it != fileErrors.end()) return it->second;
    if (auto it = files.find(path); it != files.end()) return it->second;
    return Error::FromErrno("open " + path, ENOENT);
  }

  int Statfs(const std::string& path, FsBlocks& out) const override {
    lastStatfsPath = path;
    if (statfsErrno != 0) return statfsErrno;
    out = fs;
    return 0;
  }
};

}  // namespace velto::systemstats
