// The relay's version text: printed by -version, logged at start-up and
// reported in every statistics message.
#pragma once

#include <string_view>

namespace velto::relay {

inline constexpr std::string_view kVersion = "v0.1.6";

}  // namespace velto::relay
