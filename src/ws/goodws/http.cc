/*
 * Builds the client's upgrade GET request and parses the server's response head. BuildGetRequest
 * writes the request line, Host and User-Agent, then the caller's headers ordered by canonical
 * name. ResponseHeadParser is fed bytes in any pieces, cuts them into lines, strips a trailing CR
 * and passes each line to line(), which reads the status line first and then header lines until
 * the blank line. The parser caps the head at kMaxResponseHead bytes and keeps its first error, so
 * every later Feed returns that error.
 */
#include "ws/goodws/http.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"

namespace velto::goodws {

namespace {

// ASCII only; the upper and lower cases of a letter differ by 32.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char upperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// RFC 7230 tchar.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 folds upper-case letters onto lower case, and no byte other than a letter lands in
  // 'a'..'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also matches the terminating NUL, so a zero byte needs the extra check.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Error badString(std::string_view what, std::string_view value) {
  std::string msg(what);
  msg.push_back(' ');
  log::AppendQuoted(msg, value);
  return Error::New(std::move(msg));
}

// "HTTP/d.d".
bool validVersion(std::string_view proto) {
  // For example "HTTP/1.1" passes, while "HTTP/1.10" fails on its length.
  return proto.size() == 8 && proto.substr(0, 5) == "HTTP/" && proto[5] >= '0' && proto[5] <= '9' &&
         proto[6] == '.' && proto[7] >= '0' && proto[7] <= '9';
}

void appendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  // CR and LF become spaces, so a value cannot start a new header line.
  for (char c : value) out.push_back((c == '\r' || c == '\n') ? ' ' : c);
  out.append("\r\n");
}

// Host and User-Agent are written separately by BuildGetRequest, so caller entries for them are
// skipped here.
bool excludedFromRequest(std::string_view name) {
  CaseInsensitiveLess less;
  auto eq = [&](std::string_view a, std::string_view b) { return !less(a, b) && !less(b, a); };
  return eq(name, "Host") || eq(name, "User-Agent") || eq(name, "Content-Length") ||
         eq(name, "Transfer-Encoding") || eq(name, "Trailer");
}

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lowerASCII(x) < lowerASCII(y); });
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// Names that are not valid tokens come back unchanged. Otherwise "sec-websocket-accept" becomes
// "Sec-Websocket-Accept": upper case after each '-' and at the start, lower case elsewhere.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!ValidHeaderName(name)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? upperASCII(c) : lowerASCII(c);
    upper = c == '-';
  }
  return out;
}

// Returns an empty view for a missing name or an empty value list; otherwise the view points into
// headers.
std::string_view FirstValue(const Header& headers, std::string_view name) {
  auto it = headers.find(name);
  if (it == headers.end() || it->second.empty()) return {};
  return it->second.front();
}

Result<std::string> BuildGetRequest(std::string_view target, std::string_view host,
                                    const Header& headers) {
  // Canonical names in ascending order; entries whose names differ only in
  // case are one header already, as Header compares without case.
  std::map<std::string, const std::vector<std::string>*> sorted;
  for (const auto& [name, values] : headers) {
    // One invalid name fails the whole request.
    if (!ValidHeaderName(name)) return badString("invalid header field name", name);
    if (excludedFromRequest(name) || values.empty()) continue;
    sorted.emplace(CanonicalHeaderKey(name), &values);
  }
  std::string req;
  req.reserve(256);
  req.append("GET ").append(target).append(" HTTP/1.1\r\n");
  appendHeaderLine(req, "Host", host);
  std::string_view agent = FirstValue(headers, "User-Agent");
  // Only the caller's first User-Agent value is used; without one, kUserAgent is sent.
  appendHeaderLine(req, "User-Agent", agent.empty() ? kUserAgent : agent);
  for (const auto& [name, values] : sorted) {
    for (const std::string& v : *values) appendHeaderLine(req, name, v);
  }
  req.append("\r\n");
  return req;
}

Result<size_t> ResponseHeadParser::Feed(std::span<const uint8_t> data) {
  // A failed parser returns its stored error without reading any more input.
  if (failed_) return failed_;
  size_t used = 0;
  while (!done_ && used < data.size()) {
    const uint8_t* start = data.data() + used;
    size_t avail = data.size() - used;
    const void* nl = std::memchr(start, '\n', avail);
    // Takes up to and including the next newline, or everything left when no newline is found.
    size_t take = nl ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - start) + 1 : avail;
    // The cap counts every byte, line ends included, before it is appended.
    if (total_ + take > kMaxResponseHead) {
      failed_ =
          Error::New("response head larger than " + std::to_string(kMaxResponseHead) + " bytes");
      return failed_;
    }
    total_ += take;
    used += take;
    line_.append(reinterpret_cast<const char*>(start), nl ? take - 1 : take);
    // An unfinished line stays in line_ until a later Feed completes it.
    if (!nl) break;
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    Error err = line(line_);
    line_.clear();
    if (err) {
      failed_ = err;
      return failed_;
    }
  }
  // Once the head is done, used can be less than data.size(); the remaining bytes belong to the
  // frames.
  return used;
}

Error ResponseHeadParser::line(std::string_view text) {
  if (!sawStatus_) {
    sawStatus_ = true;
    // "HTTP/1.1 101 Switching Protocols" gives proto "HTTP/1.1", code "101" and reason "Switching
    // Protocols"; the code is checked before the version.
    size_t sp = text.find(' ');
    if (sp == std::string_view::npos) return badString("malformed HTTP response", text);
    std::string_view proto = text.substr(0, sp);
    std::string_view rest = text.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::string_view code = rest.substr(0, rest.find(' '));
    if (code.size() != 3 ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return badString("malformed HTTP status code", code);
    }
    if (!validVersion(proto)) return badString("malformed HTTP version", proto);
    head_.proto = std::string(proto);
    head_.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    // substr(4) skips the three digits and one space; "HTTP/1.1 101" leaves the reason empty.
    head_.reason = std::string(rest.size() > 4 ? rest.substr(4) : std::string_view());
    return {};
  }
  if (text.empty()) {
    done_ = true;
    return {};
  }
  // A folded line is joined to the previous header's last value with a single space.
  if (text.front() == ' ' || text.front() == '\t') {
    // A folded continuation of the previous header's last value.
    if (lastHeader_.empty()) return badString("malformed MIME header initial line:", text);
    std::string& value = head_.headers[lastHeader_].back();
    std::string_view more = trimBlanks(text);
    if (!more.empty()) {
      if (!value.empty()) value.push_back(' ');
      value.append(more);
    }
    return {};
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || !ValidHeaderName(text.substr(0, colon))) {
    return badString("malformed MIME header line:", text);
  }
  // The name is canonicalised and the value trimmed of blanks; repeated names collect several
  // values.
  lastHeader_ = CanonicalHeaderKey(text.substr(0, colon));
  head_.headers[lastHeader_].emplace_back(trimBlanks(text.substr(colon + 1)));
  return {};
}

}  // namespace velto::goodws
