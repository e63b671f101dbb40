/*
 * Checks frame encoding and the incremental FrameDecoder. encode wraps EncodeFrame in a buffer of
 * payload size plus kMaxFrameHeader and trims it to the returned length. decodeAll feeds input in
 * fixed-size pieces, calls Feed repeatedly because one call stops at the end of a frame, and
 * collects each finished frame with Take. The decoder tests cover chunking, reserved bits, the
 * size limit, the field reported while waiting, and filling the payload directly.
 */
#include "ws/goodws/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::goodws {
namespace {

using Bytes = std::vector<uint8_t>;

// A fixed mask key, so each masked payload byte i is the plain byte XOR kKey[i % 4].
constexpr MaskKey kKey = {0x11, 0x22, 0x33, 0x44};

Bytes encode(std::string_view payload, uint8_t opcode, bool fin, const MaskKey& key = kKey) {
  Bytes out(payload.size() + kMaxFrameHeader);
  size_t n =
      EncodeFrame(out, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
                  opcode, fin, key);
  out.resize(n);
  return out;
}

// Every encoded frame sets the mask bit in the second byte. Lengths up to 125 go there directly,
// and 126 to 65535 use marker 126 plus two big-endian bytes, so 126 gives 0x00 0x7E. Larger
// lengths use marker 127 plus eight bytes, followed by four key bytes and the payload.
TEST(EncodeFrameTest, HeaderForms) {
  struct Case {
    const char* name;
    size_t length;
    Bytes header;  // bytes before the key
  };
  const Case kCases[] = {
      {"empty", 0, {0x81, 0x80}},
      {"125 fits the short form", 125, {0x81, 0xFD}},
      {"126 needs 16 bits", 126, {0x81, 0xFE, 0x00, 0x7E}},
      {"65535 is the largest 16-bit length", 65535, {0x81, 0xFE, 0xFF, 0xFF}},
      {"65536 needs 64 bits", 65536, {0x81, 0xFF, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string payload(c.length, 'x');
    Bytes f = encode(payload, kOpText, true);
    ASSERT_EQ(f.size(), c.header.size() + 4 + c.length);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + c.header.size()), c.header);
    EXPECT_EQ(Bytes(f.begin() + c.header.size(), f.begin() + c.header.size() + 4),
              Bytes(kKey.begin(), kKey.end()));
  }
}

// With fin clear and opcode 0 the first byte is 0x00. Opcode 0x1A with fin keeps only its low
// nibble, giving 0x80 | 0x0A. The payload starts at offset 6, after two header bytes and the key.
TEST(EncodeFrameTest, MasksACopyAndSetsOpcodeAndFin) {
  const std::string payload = "hello";
  Bytes f = encode(payload, kOpContinuation, false);
  EXPECT_EQ(f[0], 0x00);
  f = encode(payload, 0x1A, true);  // only the low four bits of the opcode are used
  EXPECT_EQ(f[0], 0x8A);
  for (size_t i = 0; i < payload.size(); ++i) {
    EXPECT_EQ(f[6 + i], static_cast<uint8_t>(payload[i]) ^ kKey[i % 4]) << i;
  }
  EXPECT_EQ(payload, "hello");
}

// Feeds input in pieces of step bytes and collects the frames.
std::vector<Frame> decodeAll(const Bytes& in, size_t step, uint64_t max = kMessageSizeLimit) {
  // A piece may end mid-frame or hold several frames, so the inner loop calls Feed until the piece
  // is used up. The first error stops decoding and returns the frames decoded so far.
  FrameDecoder d;
  std::vector<Frame> frames;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t n = std::min(step, in.size() - pos);
    std::span<const uint8_t> piece(in.data() + pos, n);
    while (!piece.empty()) {
      Result<size_t> used = d.Feed(piece, max);
      EXPECT_TRUE(used.ok()) << used.error().Message();
      if (!used.ok()) return frames;
      piece = piece.subspan(*used);
      if (d.Done()) frames.push_back(d.Take());
    }
    pos += n;
  }
  return frames;
}

TEST(FrameDecoderTest, DecodesWhateverTheChunking) {
  Bytes in = {0x81, 0x05, 'h', 'e', 'l', 'l', 'o',  // text
              0x89, 0x00,                           // empty ping
              0x01, 0x03, 'a', 'b', 'c'};           // first fragment
  Bytes masked = encode("masked", kOpPong, true);   // the server may mask too
  in.insert(in.end(), masked.begin(), masked.end());
  Bytes big(2 + 2 + 300, 'z');
  big[0] = 0x82;
  big[1] = 126;
  big[2] = 0x01;
  big[3] = 0x2C;  // 300
  in.insert(in.end(), big.begin(), big.end());
  Bytes huge = {0x80, 127, 0, 0, 0, 0, 0, 1, 0, 0};  // 65536
  huge.resize(huge.size() + 65536, 'q');
  in.insert(in.end(), huge.begin(), huge.end());

  // Steps of 1, 3 and 7 split headers, lengths, keys and payloads at different points, and the
  // whole input checks back-to-back frames in one buffer.
  for (size_t step : {size_t{1}, size_t{3}, size_t{7}, in.size()}) {
    SCOPED_TRACE(step);
    std::vector<Frame> f = decodeAll(in, step);
    ASSERT_EQ(f.size(), 6u);
    EXPECT_TRUE(f[0].fin);
    EXPECT_EQ(f[0].opcode, kOpText);
    EXPECT_EQ(f[0].payload, "hello");
    EXPECT_EQ(f[1].opcode, kOpPing);
    EXPECT_EQ(f[1].payload, "");
    EXPECT_FALSE(f[2].fin);
    EXPECT_EQ(f[2].payload, "abc");
    EXPECT_EQ(f[3].opcode, kOpPong);
    EXPECT_EQ(f[3].payload, "masked");
    EXPECT_EQ(f[4].opcode, kOpBinary);
    EXPECT_EQ(f[4].payload, std::string(300, 'z'));
    EXPECT_EQ(f[5].opcode, kOpContinuation);
    EXPECT_EQ(f[5].payload.size(), 65536u);
  }
}

// 0xF1 sets fin, all three reserved bits and opcode 1; the reserved bits are neither rejected nor
// folded into the opcode.
TEST(FrameDecoderTest, IgnoresReservedBits) {
  std::vector<Frame> f = decodeAll({0xF1, 0x01, 'x'}, 1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].fin);
  EXPECT_EQ(f[0].opcode, kOpText);
}

// The length is checked as soon as it is known, before any mask or payload byte is consumed. The
// limit is inclusive: 10 of 10 and 67108864 pass, while 11 and 67108865 fail. On acceptance the
// trailing 0xAA is taken as the first payload byte. A length with the top bit set is reported as
// its full unsigned value.
TEST(FrameDecoderTest, SizeCheckComesBeforeMaskAndPayload) {
  struct Case {
    const char* name;
    Bytes header;
    uint64_t max;
    const char* error;  // nullptr: accepted
  };
  const Case kCases[] = {
      {"short form at the limit", {0x81, 10}, 10, nullptr},
      {"short form above", {0x81, 11}, 10, "websocket: message too large (11 bytes)"},
      {"16-bit above", {0x81, 126, 0x01, 0x00}, 255, "websocket: message too large (256 bytes)"},
      {"64-bit exactly 64 MiB", {0x81, 127, 0, 0, 0, 0, 0x04, 0, 0, 0}, kMessageSizeLimit, nullptr},
      {"64-bit one above 64 MiB",
       {0x81, 127, 0, 0, 0, 0, 0x04, 0, 0, 1},
       kMessageSizeLimit,
       "websocket: message too large (67108865 bytes)"},
      {"top bit set",
       {0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0},
       kMessageSizeLimit,
       "websocket: message too large (9223372036854775808 bytes)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FrameDecoder d;
    Bytes in = c.header;
    in.push_back(0xAA);  // first byte of a mask key or payload
    Result<size_t> used = d.Feed(in, c.max);
    if (c.error == nullptr) {
      ASSERT_TRUE(used.ok());
      EXPECT_EQ(*used, in.size());
      EXPECT_EQ(d.FieldMessage(), "websocket: failed to read payload");
    } else {
      ASSERT_FALSE(used.ok());
      EXPECT_EQ(used.error().Message(), c.error);
    }
  }
}

// FieldMessage names the field the decoder is waiting for, and InsideField tells whether part of
// it has been consumed. For {0x81, 126, 0x00}, one of two length bytes has arrived, while {0x81,
// 127} has not started its eight.
TEST(FrameDecoderTest, ReportsTheFieldBeingRead) {
  struct Case {
    const char* name;
    Bytes in;
    const char* field;
    bool inside;
  };
  const Case kCases[] = {
      {"nothing yet", {}, "websocket: failed to read header", false},
      {"one header byte", {0x81}, "websocket: failed to read header", true},
      {"16-bit length", {0x81, 126, 0x00}, "websocket: failed to read extended length (16)", true},
      {"64-bit length", {0x81, 127}, "websocket: failed to read extended length (64)", false},
      {"mask key", {0x81, 0x85, 1, 2}, "websocket: failed to read mask key", true},
      {"payload", {0x81, 0x05, 'a'}, "websocket: failed to read payload", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FrameDecoder d;
    ASSERT_TRUE(d.Feed(c.in, kMessageSizeLimit).ok());
    EXPECT_FALSE(d.Done());
    EXPECT_EQ(d.FieldMessage(), c.field);
    EXPECT_EQ(d.InsideField(), c.inside);
  }
}

// Feed consumes only the first frame's three bytes and leaves the rest for the next call; Take
// then clears Done.
TEST(FrameDecoderTest, StopsAtTheEndOfAFrame) {
  FrameDecoder d;
  Bytes in = {0x81, 0x01, 'a', 0x81, 0x01, 'b'};
  Result<size_t> used = d.Feed(in, kMessageSizeLimit);
  ASSERT_TRUE(used.ok());
  EXPECT_EQ(*used, 3u);
  ASSERT_TRUE(d.Done());
  EXPECT_EQ(d.Take().payload, "a");
  EXPECT_FALSE(d.Done());
}

// Byte 1 of the empty frame's header is rewritten to the mask bit plus length 4, so Feed consumes
// the header and key and then waits for payload. Bytes written through PayloadRoom are still
// masked, and Take returning plain text shows the decoder applies the key to them. CommitPayload
// may be split, here into 3 then 1.
TEST(FrameDecoderTest, PayloadCanBeFilledDirectly) {
  FrameDecoder d;
  Bytes hdr = encode("", kOpText, true);  // masked header with key
  hdr[1] = 0x80 | 4;
  ASSERT_TRUE(d.Feed(hdr, kMessageSizeLimit).ok());
  std::span<uint8_t> room = d.PayloadRoom();
  ASSERT_EQ(room.size(), 4u);
  const char plain[] = "data";
  for (size_t i = 0; i < 4; ++i) room[i] = static_cast<uint8_t>(plain[i]) ^ kKey[i];
  d.CommitPayload(3);
  EXPECT_FALSE(d.Done());
  EXPECT_EQ(d.PayloadRoom().size(), 1u);
  d.CommitPayload(1);
  ASSERT_TRUE(d.Done());
  EXPECT_EQ(d.Take().payload, "data");
}

}  // namespace
}  // namespace velto::goodws
