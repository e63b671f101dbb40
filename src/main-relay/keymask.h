// Keeping the relay key out of sight: out of the process's command line as
// ps(1) and /proc/PID/cmdline show it, and out of the profiling pages.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"

namespace velto::relay {

// What the profiling pages show in place of the key.
inline constexpr std::string_view kKeyMask = "********";

// A copy of args in which the value at each of locs (as reported by
// FlagSet::Locations for the key flag) is replaced by kKeyMask:
// "-key=secret" becomes "-key=********", a separate "secret" "********".
std::vector<std::string> MaskedArgs(std::span<const std::string_view> args,
                                    std::span<const flags::ValueLocation> locs);

// Overwrites, in place, every byte of the value at each of locs with '*'.
// args are the process's own argument strings (argv + 1 when locs came from
// parsing argv + 1), whose memory the kernel shows as the command line; their
// lengths stay the same. Copies made before (the parsed flag values) are
// untouched.
void ScrubArgs(std::span<char*> args, std::span<const flags::ValueLocation> locs);

}  // namespace velto::relay
