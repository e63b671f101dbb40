// URLs (RFC 3986, parsed with uriparser) and query strings in form encoding,
// following the rules of Go's net/url where the two differ.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::net {

// An absolute or relative URL, split into its parts. All parts are kept as
// written (percent-encoding untouched), except the scheme, which is
// lower-cased.
struct URL {
  std::string scheme;       // "ws", "wss", ...; lower-case; empty for a relative reference
  std::string user;         // raw user information before "@", e.g. "user:pass"
  std::string host;         // host name or address, IPv6 without brackets
  std::string port;         // decimal digits as written; empty when the URL names none
  std::string path;         // "/a/b" in escaped form; empty when the URL has no path
  std::string rawQuery;     // everything after "?" up to "#", without the "?"
  std::string fragment;     // everything after "#", without the "#"
  bool hostIsIPv6 = false;  // host was written in brackets

  // The host without brackets (the same as host).
  std::string Hostname() const { return host; }
  // host[:port], with brackets around an IPv6 host: "[::1]:80", "example.com".
  std::string HostPort() const;
  // The port as a number; nullopt when there is none or it exceeds 65535.
  std::optional<uint16_t> PortNumber() const;
  // The URL as text: scheme://user@host:port/path?query#fragment, each part
  // only when present.
  std::string String() const;
};

// Parses an absolute URL or a relative reference. The error text never
// contains any part of the input: URLs carry credentials in their query.
Result<URL> ParseURL(std::string_view text);

// Query parameters: key → values in order of appearance. A std::map, so
// iteration (and EncodeQuery) runs in ascending byte order of the keys.
// Setting a parameter is `values["k"] = {"v"}`.
using Values = std::map<std::string, std::vector<std::string>>;

// Parses "a=1&b=2&a=3" (keys and values unescaped with QueryUnescape; a pair
// without "=" has the value ""; empty pairs are skipped). Fails on the first
// malformed pair (a bad escape or a ";"); the error text contains no input.
Result<Values> ParseQuery(std::string_view query);
// Like ParseQuery, but drops malformed pairs and keeps the rest.
Values ParseQueryLenient(std::string_view query);
// "a=1&a=3&b=2": keys in ascending order, each key's values in order, keys
// and values QueryEscape'd. A key with no values is left out.
std::string EncodeQuery(const Values& values);

// Form encoding of one key or value: letters, digits and "-_.~" stay, a space
// becomes "+", every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);
// The inverse: "+" becomes a space and "%XX" the byte; a "%" not followed by
// two hex digits fails (the error text contains no input).
Result<std::string> QueryUnescape(std::string_view s);

}  // namespace velto::net
