// velto-relay: the UDP relay server. Everything but this call lives in the
// relay library, where the tests reach it.
#include <cstdio>
#include <cstdlib>

#include "main-relay/startup.h"

int main(int argc, char** argv) {
  int status = velto::relay::Run(argc, argv);
  // The relay's tasks are still running on objects that live as long as the
  // process; end it now rather than run destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
