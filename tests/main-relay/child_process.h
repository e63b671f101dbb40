// The built velto-relay binary, for tests that run it as a child process.
#pragma once

#include <cstdlib>
#include <string>

#include "support/child_process.h"

namespace velto::relay::testing {

using velto::testing::ChildProcess;

// The velto-relay binary of this build tree, or "" when the tests run
// outside CTest (VELTO_BINARY_DIR unset).
inline std::string RelayBinary() {
  const char* dir = std::getenv("VELTO_BINARY_DIR");
  if (dir == nullptr || *dir == '\0') return "";
  return std::string(dir) + "/velto-relay";
}

}  // namespace velto::relay::testing
