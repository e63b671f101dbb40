/*
 * Checks how Endpoint converts to and from sockaddr_in6, how it parses and formats text, and how
 * it compares, with a table of texts that must or must not parse.
 */
#include "base/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(EndpointTest, MappedAddressBecomesIPv4) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(5000);
  inet_pton(AF_INET6, "::ffff:192.0.2.7", &sa.sin6_addr);
  // An IPv4-mapped IPv6 socket address becomes a plain IPv4 endpoint, yet ToSockaddrIn6 writes
  // back the same 16 mapped bytes and the same port.
  Endpoint e = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  EXPECT_EQ(e, Endpoint::V4(192, 0, 2, 7, 5000));
  EXPECT_EQ(e.String(), "192.0.2.7:5000");

  sockaddr_in6 back{};
  e.ToSockaddrIn6(&back);
  EXPECT_EQ(std::memcmp(&back.sin6_addr, &sa.sin6_addr, 16), 0);
  EXPECT_EQ(back.sin6_port, sa.sin6_port);
}

TEST(EndpointTest, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: does not parse
  };
  // Parsing needs both a numeric address and a port. Unlike the sockaddr path above, mapped text
  // stays IPv6.
  const Case kCases[] = {
      {"203.0.113.5:7000", "203.0.113.5:7000"},
      {"[::1]:41000", "[::1]:41000"},
      {"[fe80::1%3]:9", "[fe80::1%3]:9"},
      {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1"},  // parsed text is kept as IPv6
      {"1.2.3.4", nullptr},
      {"1.2.3.4:70000", nullptr},
      {"[::1]", nullptr},
      {"host:80", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto e = Endpoint::Parse(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(e.has_value());
    } else {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->String(), c.out);
    }
  }
  // A default-constructed Endpoint is invalid and prints a fixed marker text.
  EXPECT_EQ(Endpoint().String(), "invalid AddrPort");
}

// The zone (3 versus 4) and the port each take part in ==.
TEST(EndpointTest, EqualityComparesEveryPart) {
  Endpoint a = *Endpoint::Parse("[fe80::1%3]:9");
  Endpoint b = *Endpoint::Parse("[fe80::1%4]:9");
  Endpoint c = *Endpoint::Parse("[fe80::1%3]:10");
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_TRUE(a == *Endpoint::Parse("[fe80::1%3]:9"));
  EXPECT_FALSE(Endpoint() == a);
}

}  // namespace
}  // namespace velto
