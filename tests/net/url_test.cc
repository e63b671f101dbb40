/*
 * Checks the URL parser and the query-string helpers against tables of expected results. Each
 * parsed URL is compared field by field and through its accessors, including String(), which
 * rebuilds the text from the fields. Bad URLs and malformed query pairs must fail without their
 * input showing up in the error message. The query tests cover form-style escaping, strict against
 * lenient pair parsing, and encoding that sorts keys, ending with the parse, edit and re-encode
 * sequence a control connection performs.
 */
#include "net/url.h"

#include <gtest/gtest.h>

#include <string>

namespace velto::net {
namespace {

using namespace std::string_view_literals;

// Every expected field is compared as a string, so "" expects that part to be empty.
struct URLCase {
  const char* name;
  const char* in;
  const char* scheme;
  const char* user;
  const char* host;
  const char* port;
  const char* path;
  const char* query;
  const char* fragment;
  bool ipv6;
  const char* hostPort;
  const char* string;  // String() of the result
};

constexpr URLCase kURLCases[] = {
    {"ws with path and query", "ws://example.com/relay?x=1&y=2", "ws", "", "example.com", "",
     "/relay", "x=1&y=2", "", false, "example.com", "ws://example.com/relay?x=1&y=2"},
    {"wss with port", "wss://relay.example.com:8443/ws", "wss", "", "relay.example.com", "8443",
     "/ws", "", "", false, "relay.example.com:8443", "wss://relay.example.com:8443/ws"},
    {"scheme lower-cased, host kept", "WSS://Example.COM", "wss", "", "Example.COM", "", "", "", "",
     false, "Example.COM", "wss://Example.COM"},
    {"ipv6 with port", "ws://[::1]:9000/a", "ws", "", "::1", "9000", "/a", "", "", true,
     "[::1]:9000", "ws://[::1]:9000/a"},
    {"ipv6 without port", "wss://[2001:db8::1]/", "wss", "", "2001:db8::1", "", "/", "", "", true,
     "[2001:db8::1]", "wss://[2001:db8::1]/"},
    {"userinfo and fragment", "ws://us%20er:pw@h:1/p#frag", "ws", "us%20er:pw", "h", "1", "/p", "",
     "frag", false, "h:1", "ws://us%20er:pw@h:1/p#frag"},
    {"empty host", "wss:///p?token=1", "wss", "", "", "", "/p", "token=1", "", false, "",
     "wss:///p?token=1"},
    {"query without path", "https://h?token=a%2Bb", "https", "", "h", "", "", "token=a%2Bb", "",
     false, "h", "https://h?token=a%2Bb"},
    {"escaped path kept", "ws://h/a%2Fb//c", "ws", "", "h", "", "/a%2Fb//c", "", "", false, "h",
     "ws://h/a%2Fb//c"},
    {"port out of range still parses", "ws://h:99999", "ws", "", "h", "99999", "", "", "", false,
     "h:99999", "ws://h:99999"},
    {"relative reference", "/path?q", "", "", "", "", "/path", "q", "", false, "", "/path?q"},
    {"empty authority kept before a // path", "////x", "", "", "", "", "//x", "", "", false, "",
     "////x"},
    {"scheme with absolute path", "ws:/p", "ws", "", "", "", "/p", "", "", false, "", "ws:///p"},
};

// Hostname() is expected to equal the host field, so for IPv6 both hold the address without
// brackets, while HostPort() puts the brackets back.
TEST(ParseURLTest, Parts) {
  for (const URLCase& c : kURLCases) {
    SCOPED_TRACE(c.name);
    auto r = ParseURL(c.in);
    // ASSERT ends the test on a failed parse, because the r-> accesses below would read a missing
    // value.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->scheme, c.scheme);
    EXPECT_EQ(r->user, c.user);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->Hostname(), c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->rawQuery, c.query);
    EXPECT_EQ(r->fragment, c.fragment);
    EXPECT_EQ(r->hostIsIPv6, c.ipv6);
    EXPECT_EQ(r->HostPort(), c.hostPort);
    EXPECT_EQ(r->String(), c.string);
  }
}

// PortNumber accepts up to 65535; a port that is too large, absent, or empty after the colon gives
// nothing.
TEST(ParseURLTest, PortNumber) {
  EXPECT_EQ(ParseURL("ws://h:443/").value().PortNumber(), 443);
  EXPECT_EQ(ParseURL("ws://h:65535/").value().PortNumber(), 65535);
  EXPECT_EQ(ParseURL("ws://h:65536/").value().PortNumber(), std::nullopt);
  EXPECT_EQ(ParseURL("ws://h/").value().PortNumber(), std::nullopt);
  EXPECT_EQ(ParseURL("ws://h:/").value().PortNumber(), std::nullopt);
}

TEST(ParseURLTest, BadInputFailsWithoutEchoingIt) {
  constexpr const char* kBad[] = {
      "wss://h:port/x?token=SECRET",          // port not numeric
      "wss://[::1/x?token=SECRET",            // unclosed bracket
      "wss://h/a b?token=SECRET",             // space in path
      "wss://h/x?token=SE CRET",              // space in query
      "wss://h/x?token=SECRET%",              // '%' without digits is still bad syntax
      "wss://[fe80::1%25en0]/?token=SECRET",  // zone identifiers are not supported
      "wss://h\x01/?token=SECRET",
  };
  for (const char* in : kBad) {
    SCOPED_TRACE(in);
    auto r = ParseURL(in);
    ASSERT_FALSE(r.ok());
    // Neither the query token nor even the scheme may appear in the message, so logging a parse
    // error cannot leak any part of the URL.
    EXPECT_EQ(r.error().Message().find("SECRET"), std::string::npos) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("wss"), std::string::npos) << r.error().Message();
  }
}

// Only letters, digits and -_.~ pass through; space becomes '+' and every other byte becomes
// upper-case %XX, including NUL and bytes above 0x7f.
TEST(QueryTest, EscapeLikeFormEncoding) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The sv literal keeps the embedded \x00, which a plain const char* would cut short.
  constexpr Case kCases[] = {
      {"", ""},
      {"azAZ09-_.~", "azAZ09-_.~"},
      {"a b", "a+b"},
      {"+&=?/#%;,:@$*!'()[]", "%2B%26%3D%3F%2F%23%25%3B%2C%3A%40%24%2A%21%27%28%29%5B%5D"},
      {"\xc3\xa9\x00\x7f\xff"sv, "%C3%A9%00%7F%FF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(QueryEscape(c.in), c.out);
    auto back = QueryUnescape(c.out);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.in);
  }
  // Unescaping also accepts lower-case hex digits and turns '+' into a space.
  EXPECT_EQ(QueryUnescape("%41%6a+").value(), "Aj ");
}

TEST(QueryTest, ParseQuery) {
  // Repeated keys keep their values in order, "&&" adds nothing, a bare key gets one empty value,
  // and in "sp" both '+' and %20 decode to a space while %2B gives a literal plus.
  auto r = ParseQuery("b=2&a=1&a=3&&flag&e=&sp=a+b%20c%2B");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  Values want = {{"a", {"1", "3"}}, {"b", {"2"}}, {"flag", {""}}, {"e", {""}}, {"sp", {"a b c+"}}};
  EXPECT_EQ(*r, want);
  EXPECT_TRUE(ParseQuery("").value().empty());
}

TEST(QueryTest, MalformedPairs) {
  struct Case {
    const char* in;
    Values lenient;
  };
  // The cases are a bad escape, a truncated escape, a bad escape in a key and ';' inside a pair;
  // lenient parsing drops only that pair and keeps "ok".
  const Case kCases[] = {
      {"k=%zzSECRET&ok=1", {{"ok", {"1"}}}},
      {"ok=1&k=SECRET%4", {{"ok", {"1"}}}},
      {"%g0SECRET=v&ok=1", {{"ok", {"1"}}}},
      {"a=1;SECRET=2&ok=1", {{"ok", {"1"}}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto strict = ParseQuery(c.in);
    ASSERT_FALSE(strict.ok());
    EXPECT_EQ(strict.error().Message().find("SECRET"), std::string::npos);
    EXPECT_EQ(ParseQueryLenient(c.in), c.lenient);
  }
}

TEST(QueryTest, EncodeSortsKeysAndKeepsValueOrder) {
  Values v = {{"z", {"2", "1"}}, {"a b", {"x&y"}}, {"empty", {}}, {"B", {""}}};
  // "B" sorts before "a b" because upper-case letters order first, the key with no values is left
  // out, and z's values keep their order 2 then 1.
  EXPECT_EQ(EncodeQuery(v), "B=&a+b=x%26y&z=2&z=1");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(QueryTest, ControlURLQueryRewrite) {
  // The control connection's use: keep the URL's own parameters, replace
  // token and subscriptions, encode again.
  auto u = ParseURL("wss://backend.example/relay?subscriptions=old&token=old&region=eu%20west");
  ASSERT_TRUE(u.ok());
  Values q = ParseQueryLenient(u->rawQuery);
  q["token"] = {"k+y/=="};
  q["subscriptions"] = {""};
  u->rawQuery = EncodeQuery(q);
  // The URL's own "eu%20west" comes back as "eu+west", and the keys are re-sorted.
  EXPECT_EQ(u->String(),
            "wss://backend.example/relay?region=eu+west&subscriptions=&token=k%2By%2F%3D%3D");

  Values fresh;
  fresh["token"] = {"abc"};
  fresh["subscriptions"] = {""};
  EXPECT_EQ(EncodeQuery(fresh), "subscriptions=&token=abc");
}

}  // namespace
}  // namespace velto::net
