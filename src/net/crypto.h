// The few cryptographic helpers the WebSocket client needs: base64 (RFC 4648),
// SHA-1 and the operating system's secure random source.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::net {

// Standard base64: alphabet with "+" and "/", "=" padding.
std::string Base64(std::span<const uint8_t> data);
inline std::string Base64(std::string_view data) {
  return Base64(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}
// Decodes standard padded base64; fails on any other input.
Result<std::string> Base64Decode(std::string_view text);

// The SHA-1 digest of data.
std::array<uint8_t, 20> Sha1(std::string_view data);

// Fills all of out from getrandom(2), the kernel's CSPRNG. Blocks only until
// the kernel's pool is first initialised at boot. Thread-safe.
Error RandomBytes(std::span<uint8_t> out);

}  // namespace velto::net
