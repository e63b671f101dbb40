// Endpoint: an IP address (IPv4, or IPv6 with an optional zone) and a port,
// compact enough that two of them and a CID fit one cache line.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

struct Endpoint {
  enum class Family : uint8_t { kNone = 0, kV4 = 4, kV6 = 6 };

  // IPv4: the 4 address bytes first, the rest zero. IPv6: all 16 bytes.
  std::array<uint8_t, 16> addr{};
  uint32_t zone = 0;  // IPv6 scope id; 0 = no zone. Always 0 for IPv4.
  uint16_t port = 0;  // host byte order
  Family family = Family::kNone;

  bool IsSet() const { return family != Family::kNone; }

  static Endpoint V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);

  // From a socket address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d)
  // becomes the plain IPv4 address. Returns an unset Endpoint for any family
  // other than AF_INET and AF_INET6.
  static Endpoint FromSockaddr(const sockaddr* sa, socklen_t len);

  // "1.2.3.4:5", "[::1]:5", "[fe80::1%2]:5". Returns nothing when the text
  // is not an address with a port.
  static std::optional<Endpoint> Parse(std::string_view text);

  // The address in the 16-byte IPv6 form the dual-stack socket takes: IPv4
  // as ::ffff:a.b.c.d. Returns the socket address length.
  socklen_t ToSockaddrIn6(sockaddr_in6* out) const;
  // The plain form: sockaddr_in for IPv4, sockaddr_in6 for IPv6.
  socklen_t ToSockaddr(sockaddr_storage* out) const;

  // "1.2.3.4:5", "[::1]:5"; "invalid AddrPort" when unset.
  std::string String() const;
  // Writes String() into buf (at least 64 bytes) without allocating;
  // returns the length.
  size_t Format(char* buf, size_t size) const;

  // Every datagram compares two Endpoints at most: the 16 address bytes are
  // compared as two words rather than through an out-of-line memcmp.
  friend bool operator==(const Endpoint& a, const Endpoint& b) {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.addr.data(), 8);
    std::memcpy(&a1, a.addr.data() + 8, 8);
    std::memcpy(&b0, b.addr.data(), 8);
    std::memcpy(&b1, b.addr.data() + 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0 && a.port == b.port && a.zone == b.zone &&
           a.family == b.family;
  }
};

static_assert(sizeof(Endpoint) == 24, "Endpoint must stay compact");

}  // namespace velto
