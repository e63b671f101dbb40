/*
 * Hides the key flag's value at each reported location. MaskedArgs does this in a copy meant for
 * display, and ScrubArgs does it in the process's own argument memory. A location whose argument
 * index or offset lies outside the arguments is skipped.
 */
#include "main-relay/keymask.h"

#include <cstring>

namespace velto::relay {

std::vector<std::string> MaskedArgs(std::span<const std::string_view> args,
                                    std::span<const flags::ValueLocation> locs) {
  std::vector<std::string> out(args.begin(), args.end());
  for (const flags::ValueLocation& loc : locs) {
    if (loc.arg >= out.size() || loc.offset > out[loc.arg].size()) continue;
    // Everything from the offset to the end of the argument is replaced, so the mask is always
    // eight stars whatever the key's length.
    out[loc.arg].replace(loc.offset, std::string::npos, kKeyMask);
  }
  return out;
}

void ScrubArgs(std::span<char*> args, std::span<const flags::ValueLocation> locs) {
  for (const flags::ValueLocation& loc : locs) {
    if (loc.arg >= args.size() || args[loc.arg] == nullptr) continue;
    char* arg = args[loc.arg];
    size_t len = std::strlen(arg);
    if (loc.offset > len) continue;
    // memset keeps the string's length, so the command line the kernel shows keeps its layout.
    std::memset(arg + loc.offset, '*', len - loc.offset);
  }
}

}  // namespace velto::relay
