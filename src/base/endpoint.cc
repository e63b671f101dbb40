#include "base/endpoint.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>

namespace velto {

namespace {
// The first 12 bytes of an IPv4-mapped IPv6 address; the IPv4 address fills the last four.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

Endpoint Endpoint::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  Endpoint e;
  e.family = Family::kV4;
  e.addr[0] = a;
  e.addr[1] = b;
  e.addr[2] = c;
  e.addr[3] = d;
  e.port = port;
  return e;
}

Endpoint Endpoint::FromSockaddr(const sockaddr* sa, socklen_t len) {
  Endpoint e;
  // A null address, an unknown family or a length too short for the family's structure all return
  // a default-constructed Endpoint.
  if (sa == nullptr) return e;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    e.family = Family::kV4;
    std::memcpy(e.addr.data(), &in->sin_addr, 4);
    e.port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    e.port = ntohs(in6->sin6_port);
    // A mapped address becomes IPv4, so its scope id is dropped.
    if (std::memcmp(&in6->sin6_addr, kMappedPrefix, 12) == 0) {
      e.family = Family::kV4;
      std::memcpy(e.addr.data(), reinterpret_cast<const uint8_t*>(&in6->sin6_addr) + 12, 4);
    } else {
      e.family = Family::kV6;
      std::memcpy(e.addr.data(), &in6->sin6_addr, 16);
      e.zone = in6->sin6_scope_id;
    }
  }
  return e;
}

std::optional<Endpoint> Endpoint::Parse(std::string_view text) {
  Endpoint e;
  std::string host;
  std::string_view portText;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // "]:" must follow the address directly, so "[::1]" or "[::1]x80" fails.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = std::string(text.substr(1, close - 1));
    portText = text.substr(close + 2);
    size_t pct = host.find('%');
    // The zone must be all decimal digits: "[fe80::1%3]:80" gives zone 3, while a name such as
    // "%eth0" fails.
    if (pct != std::string::npos) {
      std::string_view z = std::string_view(host).substr(pct + 1);
      uint32_t zone = 0;
      auto [p, ec] = std::from_chars(z.data(), z.data() + z.size(), zone);
      if (ec != std::errc() || p != z.data() + z.size()) return std::nullopt;
      e.zone = zone;
      host.resize(pct);
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return std::nullopt;
    e.family = Family::kV6;
    std::memcpy(e.addr.data(), &a6, 16);
  } else {
    // The last colon splits host from port; an unbracketed IPv6 text fails in inet_pton.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return std::nullopt;
    e.family = Family::kV4;
    std::memcpy(e.addr.data(), &a4, 4);
  }
  uint32_t port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // An empty port, trailing characters or a value above 65535 fail; from_chars takes no sign, so
  // "-1" fails too.
  if (portText.empty() || ec != std::errc() || p != portText.data() + portText.size() ||
      port > 65535) {
    return std::nullopt;
  }
  e.port = static_cast<uint16_t>(port);
  return e;
}

socklen_t Endpoint::ToSockaddrIn6(sockaddr_in6* out) const {
  std::memset(out, 0, sizeof *out);
  out->sin6_family = AF_INET6;
  out->sin6_port = htons(port);
  auto* bytes = reinterpret_cast<uint8_t*>(&out->sin6_addr);
  if (family == Family::kV4) {
    std::memcpy(bytes, kMappedPrefix, 12);
    std::memcpy(bytes + 12, addr.data(), 4);
  } else {
    std::memcpy(bytes, addr.data(), 16);
    out->sin6_scope_id = zone;
  }
  return sizeof *out;
}

socklen_t Endpoint::ToSockaddr(sockaddr_storage* out) const {
  std::memset(out, 0, sizeof *out);
  if (family == Family::kV4) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, addr.data(), 4);
    return sizeof(sockaddr_in);
  }
  // IPv6 endpoints share the mapped-aware path that ToSockaddrIn6 uses.
  return ToSockaddrIn6(reinterpret_cast<sockaddr_in6*>(out));
}

size_t Endpoint::Format(char* buf, size_t size) const {
  char host[INET6_ADDRSTRLEN] = {};
  int n = 0;
  switch (family) {
    case Family::kV4:
      inet_ntop(AF_INET, addr.data(), host, sizeof host);
      n = std::snprintf(buf, size, "%s:%u", host, port);
      break;
    case Family::kV6:
      inet_ntop(AF_INET6, addr.data(), host, sizeof host);
      if (zone != 0) {
        n = std::snprintf(buf, size, "[%s%%%u]:%u", host, zone, port);
      } else {
        n = std::snprintf(buf, size, "[%s]:%u", host, port);
      }
      break;
    case Family::kNone:
      n = std::snprintf(buf, size, "invalid AddrPort");
      break;
  }
  if (n < 0) return 0;
  // snprintf returns the length it wanted; when that does not fit, size - 1 is what it actually
  // wrote before the terminator.
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

std::string Endpoint::String() const {
  // 80 bytes hold the longest form: a 45-character address, brackets, '%', ten zone digits, ':'
  // and five port digits.
  char buf[80];
  return std::string(buf, Format(buf, sizeof buf));
}

}  // namespace velto
