/*
 * Tests the HTTP side of the WebSocket client handshake: canonical header names, the
 * case-insensitive Header map, building the GET upgrade request, and ResponseHeadParser, which
 * reads the status line and headers incrementally. The parser tests drive it through feed in
 * pieces of several sizes. Each case must parse the same however the bytes arrive, and bytes after
 * the blank line must stay unconsumed.
 */
#include "ws/goodws/http.h"

#include <gtest/gtest.h>

#include <string>

namespace velto::goodws {
namespace {

// Views the characters as bytes without copying, so the span is valid only while the storage of s
// lives.
std::span<const uint8_t> bytes(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Feeds text in pieces of step bytes until the head is complete or fails;
// returns the bytes consumed or the error.
Result<size_t> feed(ResponseHeadParser& p, std::string_view text, size_t step) {
  size_t pos = 0;
  while (!p.Done() && pos < text.size()) {
    std::string_view piece = text.substr(pos, step);
    Result<size_t> used = p.Feed(bytes(piece));
    if (!used) return used;
    pos += *used;
    // A short count means the head ended inside this piece, so the rest belongs to the caller. For
    // example, with step equal to the whole input the loop runs once and returns head.size().
    if (*used < piece.size()) break;
  }
  return pos;
}

// The first letter and each letter after a hyphen become upper case and the rest lower case; a
// name that is not a token comes back unchanged.
TEST(CanonicalHeaderKeyTest, Forms) {
  struct Case {
    const char* in;
    const char* out;
  };
  constexpr Case kCases[] = {
      {"sec-websocket-key", "Sec-Websocket-Key"},
      {"SEC-WEBSOCKET-ACCEPT", "Sec-Websocket-Accept"},
      {"authorization", "Authorization"},
      {"x--y", "X--Y"},
      {"bad name", "bad name"},  // not a token: unchanged
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.out);
  }
}

// Both spellings land on one entry, so the second push appends to it. FirstValue gives that list's
// first element, or an empty string for a missing name.
TEST(HeaderTest, NamesCompareWithoutCase) {
  Header h;
  h["Sec-WebSocket-Accept"].push_back("a");
  h["sec-websocket-accept"].push_back("b");
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(FirstValue(h, "SEC-WEBSOCKET-ACCEPT"), "a");
  EXPECT_EQ(FirstValue(h, "Missing"), "");
}

// The expected text puts Host and User-Agent first, then caller headers with canonical names in
// case-insensitive order. The caller's Host and Content-Length are dropped and an empty list
// writes nothing. Each value gets its own line, and CR and LF inside a value become blanks.
TEST(BuildGetRequestTest, LayoutOrderAndValues) {
  Header h;
  h["Upgrade"] = {"websocket"};
  h["authorization"] = {"Bearer k"};
  h["X-Multi"] = {"1", "2"};
  h["Host"] = {"evil"};  // the request's own Host wins
  h["Content-Length"] = {"5"};
  h["X-Inject"] = {"a\r\nEvil: 1"};
  h["X-Empty"] = {};
  Result<std::string> req = BuildGetRequest("/p?q=1", "example.com:8080", h);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(*req,
            "GET /p?q=1 HTTP/1.1\r\n"
            "Host: example.com:8080\r\n"
            "User-Agent: velto-relay-goodws/1.0\r\n"
            "Authorization: Bearer k\r\n"
            "Upgrade: websocket\r\n"
            "X-Inject: a  Evil: 1\r\n"
            "X-Multi: 1\r\n"
            "X-Multi: 2\r\n"
            "\r\n");
}

TEST(BuildGetRequestTest, CallerUserAgentAndBadNames) {
  Header h;
  h["User-Agent"] = {"mine"};
  Result<std::string> req = BuildGetRequest("/", "h", h);
  ASSERT_TRUE(req.ok());
  EXPECT_NE(req->find("\r\nUser-Agent: mine\r\n"), std::string::npos);

  h["Bad Name"] = {"x"};
  req = BuildGetRequest("/", "h", h);
  ASSERT_FALSE(req.ok());
  EXPECT_EQ(req.error().Message(), "invalid header field name \"Bad Name\"");
}

// Covers bare LF line ends and values trimmed of blanks on both sides. A continuation line
// starting with a tab is joined to the previous value by one blank, and repeated names are
// gathered in order under one entry.
TEST(ResponseHeadParserTest, ParsesInAnyPiecesAndStopsAtTheBlankLine) {
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "connection:Upgrade\n"  // bare LF and no blank after the colon
      "Sec-WebSocket-Accept:   s3pPLMBiTxaQ9kYGzzhZRbK+xOo=  \r\n"
      "X-Folded: one\r\n"
      "\t two\r\n"
      "X-Twice: a\r\n"
      "x-twice: b\r\n"
      "\r\n";
  const std::string after = "\x81\x02hi";
  const std::string all = head + after;
  for (size_t step : {size_t{1}, size_t{5}, all.size()}) {
    SCOPED_TRACE(step);
    ResponseHeadParser p;
    Result<size_t> used = feed(p, all, step);
    ASSERT_TRUE(used.ok()) << used.error().Message();
    ASSERT_TRUE(p.Done());
    EXPECT_EQ(*used, head.size());  // the frame bytes are left alone
    const ResponseHead& h = p.Head();
    EXPECT_EQ(h.proto, "HTTP/1.1");
    EXPECT_EQ(h.status, 101);
    EXPECT_EQ(h.reason, "Switching Protocols");
    EXPECT_EQ(FirstValue(h.headers, "sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(FirstValue(h.headers, "Connection"), "Upgrade");
    EXPECT_EQ(FirstValue(h.headers, "X-Folded"), "one two");
    EXPECT_EQ(h.headers.at("X-Twice"), (std::vector<std::string>{"a", "b"}));
  }
}

TEST(ResponseHeadParserTest, StatusLines) {
  struct Case {
    const char* line;
    int status;         // when accepted
    const char* error;  // nullptr: accepted
  };
  // The status must be exactly three digits and the version shaped like HTTP/x.y; a missing reason
  // and runs of blanks between fields are accepted.
  constexpr Case kCases[] = {
      {"HTTP/1.1 403 Forbidden", 403, nullptr},
      {"HTTP/1.0 401", 401, nullptr},
      {"HTTP/1.1  101 Extra  Blanks", 101, nullptr},
      {"HTTP/1.1", 0, "malformed HTTP response \"HTTP/1.1\""},
      {"", 0, "malformed HTTP response \"\""},
      {"HTTP/1.1 10 Short", 0, "malformed HTTP status code \"10\""},
      {"HTTP/1.1 1x1 Nope", 0, "malformed HTTP status code \"1x1\""},
      {"HTTP/1.1 1011", 0, "malformed HTTP status code \"1011\""},
      {"SSH-2.0 101 x", 0, "malformed HTTP version \"SSH-2.0\""},
      {"HTTP/11 101 x", 0, "malformed HTTP version \"HTTP/11\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    ResponseHeadParser p;
    Result<size_t> used = feed(p, std::string(c.line) + "\r\n\r\n", 1000);
    if (c.error == nullptr) {
      ASSERT_TRUE(used.ok()) << used.error().Message();
      EXPECT_TRUE(p.Done());
      EXPECT_EQ(p.Head().status, c.status);
    } else {
      ASSERT_FALSE(used.ok());
      EXPECT_EQ(used.error().Message(), c.error);
      // The parser stays failed.
      EXPECT_FALSE(p.Feed(bytes("HTTP/1.1 101 OK\r\n\r\n")).ok());
    }
  }
}

TEST(ResponseHeadParserTest, BadHeaderLines) {
  // The line starting with a blank follows the status line directly, so there is no header for it
  // to continue. Step 7 splits each line across Feed calls.
  constexpr const char* kLines[] = {"no colon here", "Bad Name: x", ": empty name", " leading"};
  for (const char* line : kLines) {
    SCOPED_TRACE(line);
    ResponseHeadParser p;
    Result<size_t> used = feed(p, std::string("HTTP/1.1 101 OK\r\n") + line + "\r\n\r\n", 7);
    ASSERT_FALSE(used.ok());
    EXPECT_NE(used.error().Message().find("malformed MIME header"), std::string::npos);
  }
}

TEST(ResponseHeadParserTest, HeadSizeIsCapped) {
  std::string head = "HTTP/1.1 101 OK\r\n";
  std::string filler = "X-Fill: " + std::string(1000, 'f') + "\r\n";
  while (head.size() + filler.size() + 2 <= kMaxResponseHead) head += filler;
  head += "\r\n";
  {
    ResponseHeadParser p;
    ASSERT_TRUE(feed(p, head, 4096).ok());
    EXPECT_TRUE(p.Done());
  }
  // A head that never ends (one endless line) fails at the cap, not later.
  ResponseHeadParser p;
  std::string endless = "HTTP/1.1 101 OK\r\nX-Long: " + std::string(2 * kMaxResponseHead, 'a');
  Result<size_t> used = feed(p, endless, 4096);
  ASSERT_FALSE(used.ok());
  EXPECT_EQ(used.error().Message(), "response head larger than 65536 bytes");
}

TEST(ResponseHeadParserTest, StartedTellsAnEmptyStreamFromATruncatedHead) {
  ResponseHeadParser p;
  // Started tells a stream that closed before any byte from one cut off inside the head; a single
  // partial line is enough to set it.
  EXPECT_FALSE(p.Started());
  ASSERT_TRUE(p.Feed(bytes("HTTP/1.1 1")).ok());
  EXPECT_TRUE(p.Started());
}

}  // namespace
}  // namespace velto::goodws
