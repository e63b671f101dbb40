/*
 * Checks the crypto helpers against known answers: Base64 encoding and strict decoding, SHA-1
 * digests, the WebSocket accept value built from both, and RandomBytes filling large and empty
 * buffers.
 */
#include "net/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::net {
namespace {

// Lowercase hex, high nibble first: byte 0xfb becomes "fb".
std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

TEST(Base64Test, RFC4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  // The last case uses bytes whose encoding needs '+' and '/': 0xfb 0xff split into 6-bit groups
  // 62, 63 and 60, giving "+/8" plus one pad.
  constexpr Case kCases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(Base64(std::string_view(c.plain)), c.encoded);
    auto back = Base64Decode(c.encoded);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.plain);
  }
  // Rejects missing or short padding, a bad character, data after padding and padding at the
  // start.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "=Zg="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad).ok());
  }
}

TEST(Sha1Test, KnownDigests) {
  // Digests are 20 bytes, so Hex yields 40 characters.
  EXPECT_EQ(Hex(Sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Hex(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(CryptoTest, WebSocketAcceptSample) {
  // The opening-handshake example: key → Sec-WebSocket-Accept.
  auto digest =
      Sha1(std::string("dGhlIHNhbXBsZSBub25jZQ==") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  // The concatenated GUID is the fixed one the accept value is defined with; the 20-byte digest
  // encodes to 28 Base64 characters.
  EXPECT_EQ(Base64(digest), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(RandomBytesTest, FillsWholeBuffer) {
  // A buffer larger than one getrandom call may return.
  std::vector<uint8_t> a(1 << 20), b(1 << 20);
  ASSERT_FALSE(RandomBytes(a));
  ASSERT_FALSE(RandomBytes(b));
  // Two 1 MiB draws are equal only if the generator repeated itself.
  EXPECT_NE(a, b);
  // Every 4 KiB block of a holds some non-zero byte: nothing was left unfilled.
  for (size_t i = 0; i < a.size(); i += 4096) {
    bool any = false;
    for (size_t j = i; j < i + 4096; j++) any |= a[j] != 0;
    EXPECT_TRUE(any) << "block at " << i;
  }
  // An empty buffer succeeds.
  EXPECT_FALSE(RandomBytes({}));
}

}  // namespace
}  // namespace velto::net
