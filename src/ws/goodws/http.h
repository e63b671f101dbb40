// The little HTTP/1.1 the opening handshake needs, without any I/O: a header
// set, the upgrade request's text, and a response-head parser that is fed
// bytes and stops right after the blank line that ends the head.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::goodws {

// Orders header names without regard to ASCII case.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Header name to its values, in the order added; names compare without
// regard to case.
using Header = std::map<std::string, std::vector<std::string>, CaseInsensitiveLess>;

// "content-type" -> "Content-Type": the first letter and every letter after
// a hyphen upper-case, the others lower-case. A name holding a character
// that is not allowed in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True when name is a non-empty HTTP token.
bool ValidHeaderName(std::string_view name);

// Sent when the caller's headers name no User-Agent.
inline constexpr std::string_view kUserAgent = "velto-relay-goodws/1.0";

// The text of a GET request without body: the request line with target,
// "Host: host", the User-Agent (the caller's first value, else kUserAgent),
// then every other header in ascending order of canonical name, one line per
// value, and the blank line. Host, Content-Length, Transfer-Encoding and
// Trailer entries of headers are not written (the request has no body and
// its own Host). CR and LF inside values are sent as blanks so that no value
// can add lines. Fails for a header name that is not a token.
Result<std::string> BuildGetRequest(std::string_view target, std::string_view host,
                                    const Header& headers);

// Bytes the response head (status line, headers, blank line) may take at most.
// A real upgrade answer is a few hundred bytes; the cap keeps a peer that
// sends an endless head from growing memory without bound.
inline constexpr size_t kMaxResponseHead = 64 * 1024;

struct ResponseHead {
  std::string proto;  // "HTTP/1.1"
  int status = 0;     // three-digit status code
  std::string reason;
  Header headers;  // values trimmed of surrounding blanks
};

// Parses one HTTP/1.x response head fed in pieces. Lines end in LF with an
// optional CR before it; obsolete folded header lines are joined to the line
// before them with one blank.
class ResponseHeadParser {
 public:
  // Consumes bytes from the front of data up to and including the head's
  // blank line, never beyond it, and returns how many. Errors: a malformed
  // status line or header line, or a head longer than kMaxResponseHead.
  // After an error the parser stays failed.
  Result<size_t> Feed(std::span<const uint8_t> data);

  bool Done() const { return done_; }
  // Some bytes have been consumed but the head is not complete.
  bool Started() const { return total_ > 0 && !done_; }
  const ResponseHead& Head() const { return head_; }
  ResponseHead& Head() { return head_; }

 private:
  Error line(std::string_view text);

  ResponseHead head_;
  std::string line_;        // the line being collected, without its LF
  std::string lastHeader_;  // name of the previous header line, for folded lines
  size_t total_ = 0;
  bool sawStatus_ = false;
  bool done_ = false;
  Error failed_;
};

// The first value of name in headers, or empty.
std::string_view FirstValue(const Header& headers, std::string_view name);

}  // namespace velto::goodws
