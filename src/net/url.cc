/*
 * Splits URL text into its parts with uriparser, writes a URL back out as text, and converts query
 * strings to and from a Values map in form encoding. ParseURL copies each uriparser text range
 * into the URL's own strings through rangeText, then frees the parser's data. String rebuilds the
 * text and uses HostPort for the authority. ParseQuery and ParseQueryLenient share
 * parseQueryPairs, which splits on "&" and decodes each side with QueryUnescape; EncodeQuery goes
 * the other way through QueryEscape.
 */
#include "net/url.h"

#include <uriparser/Uri.h>

#include <charconv>

namespace velto::net {

namespace {

std::string rangeText(const UriTextRangeA& r) {
  // A range that uriparser left unset gives an empty string, so a missing part reads as empty.
  if (r.first == nullptr || r.afterLast == nullptr) return std::string();
  return std::string(r.first, static_cast<size_t>(r.afterLast - r.first));
}

// Returns -1 for any character that is not a hex digit, and QueryUnescape treats that as a bad
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Parses a query, calling onPair for every well-formed pair, and returns the
// first error met (parsing goes on after it).
template <typename F>
Error parseQueryPairs(std::string_view query, F&& onPair) {
  static const Error kSemicolon = Error::New("invalid semicolon separator in query");
  Error first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // When no "&" remains, the rest of the text is the last pair and query becomes empty, which
    // ends the loop; a trailing "&" ends it the same way.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A pair containing ";" is dropped whole, in the lenient mode as well.
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = kSemicolon;
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    // "a" with no "=" gives key "a" and value "".
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = QueryUnescape(rawKey);
    if (!key.ok()) {
      if (!first) first = key.error();
      continue;
    }
    auto value = QueryUnescape(rawValue);
    if (!value.ok()) {
      if (!first) first = value.error();
      continue;
    }
    // Reached only when both the key and the value decode.
    onPair(std::move(*key), std::move(*value));
  }
  return first;
}

}  // namespace

std::string URL::HostPort() const {
  std::string out;
  if (hostIsIPv6) {
    out.append("[").append(host).append("]");
  } else {
    out = host;
  }
  if (!port.empty()) out.append(":").append(port);
  return out;
}

std::optional<uint16_t> URL::PortNumber() const {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // "8080" gives 8080; "80x" stops before the end and "70000" is too large, so both give nullopt.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out.append(scheme).append(":");
  bool hasAuthority = !host.empty() || !user.empty() || !port.empty() || hostIsIPv6;
  // An empty authority is written out when a scheme precedes an absolute
  // path, and always before a path starting with "//", which would
  // otherwise read as an authority.
  if (hasAuthority || (!scheme.empty() && path.starts_with('/')) || path.starts_with("//")) {
    out.append("//");
    if (!user.empty()) out.append(user).append("@");
    out.append(HostPort());
    // Without this separator, host "h" and path "a" would run together as "//ha"; with it they
    // give "//h/a".
    if (!path.empty() && !path.starts_with('/')) out.append("/");
  }
  out.append(path);
  if (!rawQuery.empty()) out.append("?").append(rawQuery);
  if (!fragment.empty()) out.append("#").append(fragment);
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  UriUriA uri;
  const char* errorPos = nullptr;
  const char* first = text.data();
  // A default string_view has null data, so "" gives uriparser a valid empty range.
  if (first == nullptr) first = "";
  if (uriParseSingleUriExA(&uri, first, first + text.size(), &errorPos) != URI_SUCCESS) {
    // Only the position: the text itself may hold credentials.
    std::string msg = "parse URL: syntax error";
    // The reported offset is measured from the start of the input, e.g. 4 when the fifth character
    // is the one rejected.
    if (errorPos != nullptr && errorPos >= first && errorPos <= first + text.size()) {
      msg.append(" at offset ").append(std::to_string(errorPos - first));
    }
    return Error::New(std::move(msg));
  }
  URL u;
  u.scheme = rangeText(uri.scheme);
  // Only ASCII letters are lowered, so "HTTP" becomes "http".
  for (char& c : u.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  u.user = rangeText(uri.userInfo);
  u.host = rangeText(uri.hostText);
  u.port = rangeText(uri.portText);
  // An IPvFuture host is also written in brackets, so it is flagged here too and HostPort brackets
  // it again.
  u.hostIsIPv6 = uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr;
  if (uri.pathHead != nullptr) {
    // A path after an authority, or one written with a leading "/", is
    // absolute; uriparser keeps only the segments.
    if (uri.hostText.first != nullptr || uri.absolutePath) u.path = "/";
    for (const UriPathSegmentA* seg = uri.pathHead; seg != nullptr; seg = seg->next) {
      if (seg != uri.pathHead) u.path.append("/");
      u.path.append(rangeText(seg->text));
    }
  } else if (uri.absolutePath) {
    u.path = "/";
  }
  u.rawQuery = rangeText(uri.query);
  u.fragment = rangeText(uri.fragment);
  // Every part was copied into u above, so u does not depend on uriparser's data once it is freed.
  uriFreeUriMembersA(&uri);
  return u;
}

Result<std::string> QueryUnescape(std::string_view s) {
  static const Error kBadEscape = Error::New("invalid URL escape");
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // "%4" at the end of the text fails; "%41" at i = 0 with size 3 passes, since 2 < 3.
      if (i + 2 >= s.size()) return kBadEscape;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return kBadEscape;
      // "%41" gives (4 << 4) | 1 = 0x41.
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // A byte 0x2F is written as "%2F", high nibble first.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

Result<Values> ParseQuery(std::string_view query) {
  Values values;
  Error err = parseQueryPairs(query, [&](std::string key, std::string value) {
    values[std::move(key)].push_back(std::move(value));
  });
  if (err) return err;
  return values;
}

Values ParseQueryLenient(std::string_view query) {
  Values values;
  (void)parseQueryPairs(query, [&](std::string key, std::string value) {
    values[std::move(key)].push_back(std::move(value));
  });
  return values;
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string escapedKey = QueryEscape(key);
    for (const std::string& value : list) {
      // The "&" goes only between pairs, so a key with an empty value list adds nothing.
      if (!out.empty()) out.push_back('&');
      out.append(escapedKey).append("=").append(QueryEscape(value));
    }
  }
  return out;
}

}  // namespace velto::net
