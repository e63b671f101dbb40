/*
 * Tests two CID parsers. ParsePacketCID finds a CID in a whole datagram, either in a hello's
 * connection_id extension or in the first connection-ID record (type 25). ParseHandshakeCID walks
 * a hello message of a given kind and returns the CID or a fixed error. Case tables built from the
 * dtls_packets builders drive layout tests. Other tests feed every prefix in exact-size buffers
 * for AddressSanitizer, and count allocations to show that neither parser allocates and that each
 * failure returns the same error object.
 */
#include "main-relay/utils/cid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main-relay/utils/dtls_packets.h"
#include "support/alloc_counter.h"

namespace velto::utils {
namespace {

using namespace velto::utils::testing;

// Every byte differs, so reading the CID in the wrong byte order gives a different value.
constexpr uint64_t kCID = 0x0123456789abcdefULL;

// A ClientHello with no session ID, no cookie, 2 bytes of cipher suites and
// 1 compression method: the extensions start at offset 69.
Bytes minimalClientHello(const Bytes& extensions) { return clientHello(extensions); }

struct PacketCase {
  std::string name;
  Bytes datagram;
  uint64_t cid;
  bool ok;
};

std::vector<PacketCase> packetCases() {
  const Bytes hs40 = record(22, cat({{16}, filler(39)}));  // 13 + 40 = 53 bytes
  const Bytes ccs = record(20, {1});
  // The CID of a connection-ID record ends at byte 19 (11 header bytes + 8), so any 16 bytes fail
  // however they read.
  Bytes short16(16, 0);
  short16[0] = 25;
  short16[11] = 0x01;  // taken as a record length of 0x0100
  // A connection_id extension with length byte 4: the hello walk rejects it, so ParsePacketCID
  // falls back to scanning records. It fails alone but succeeds when a CID record follows.
  const Bytes badHello = minimalClientHello(extension(54, cat({{4}, filler(4)})));
  // In the 19-byte case the CID bytes 01 00 00 00 02 00 00 00, least significant first, read as
  // 0x0000000200000001; the CID is found even with no length field after it.
  return {
      {"empty", {}, 0, false},
      {"13 bytes of type 25", Bytes(13, 25), 0, false},
      {"13-byte record header of type 25", head(cidRecord(kCID), 13), 0, false},
      {"connection-ID record of 19 bytes",
       {25, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 1, 0, 0, 0, 2, 0, 0, 0},
       0x0000000200000001ULL,
       true},
      {"connection-ID record with body", cidRecord(kCID), kCID, true},
      {"CID 0 on the wire is found", cidRecord(0), 0, true},
      {"16 bytes starting with 25", short16, 0, false},
      {"40-byte handshake record then connection-ID record", cat({hs40, cidRecord(kCID)}), kCID,
       true},
      {"flight: handshake, change cipher spec, connection-ID record",
       cat({hs40, ccs, cidRecord(kCID)}), kCID, true},
      {"flight: second connection-ID record is not read", cat({ccs, cidRecord(kCID), cidRecord(7)}),
       kCID, true},
      {"flight: connection-ID record cut before its CID", cat({hs40, head(cidRecord(kCID), 18)}), 0,
       false},
      {"flight without a connection-ID record", cat({hs40, ccs, record(23, filler(30))}), 0, false},
      {"single record of another type", record(23, filler(3)), 0, false},
      {"ClientHello with connection_id", minimalClientHello(cidExtension(kCID)), kCID, true},
      {"ServerHello with connection_id", serverHello(cidExtension(kCID), 32), kCID, true},
      {"ClientHello with a 4-byte CID falls back to the record scan", badHello, 0, false},
      {"broken ClientHello followed by connection-ID record", cat({badHello, cidRecord(kCID)}),
       kCID, true},
      {"hello that isn't a ClientHello or ServerHello is not walked",
       [] {
         Bytes b = serverHello(cidExtension(kCID));
         // Byte 13 is the handshake message type right after the 13-byte record header; 3 is
         // neither ClientHello (1) nor ServerHello (2).
         b[13] = 3;
         return b;
       }(),
       0, false},
      {"ClientHello in a record of another type is not walked",
       [] {
         Bytes b = minimalClientHello(cidExtension(kCID));
         // Byte 0 is the record content type; 23 replaces handshake (22), so the hello is not
         // looked at.
         b[0] = 23;
         return b;
       }(),
       0, false},
  };
}

TEST(ParsePacketCIDTest, Layouts) {
  for (const PacketCase& c : packetCases()) {
    SCOPED_TRACE(c.name);
    const PacketCID got = ParsePacketCID(c.datagram);
    EXPECT_EQ(got.ok, c.ok);
    // A failed parse must still report cid 0, not a partly read value.
    EXPECT_EQ(got.cid, c.cid);
  }
}

TEST(ParsePacketCIDTest, NeverReadsPastTheDatagram) {
  // Every prefix of every layout, each in a buffer of exactly its own size,
  // so that AddressSanitizer catches any read beyond it.
  for (const PacketCase& c : packetCases()) {
    SCOPED_TRACE(c.name);
    for (size_t n = 0; n <= c.datagram.size(); n++) {
      // A heap buffer of exactly n bytes, with no slack for an overread to land in; n of 0 is
      // included.
      std::unique_ptr<uint8_t[]> copy(new uint8_t[n]);
      std::copy_n(c.datagram.begin(), n, copy.get());
      const PacketCID got = ParsePacketCID({copy.get(), n});
      // Only failures are checked: a prefix may or may not still hold a whole CID.
      if (!got.ok) {
        EXPECT_EQ(got.cid, 0u);
      }
    }
  }
}

TEST(ParsePacketCIDTest, DoesNotAllocate) {
  const std::vector<PacketCase> cases = packetCases();
  // Includes hello walks that fail with every kind of error.
  std::vector<Bytes> inputs;
  for (const PacketCase& c : cases) inputs.push_back(c.datagram);
  const Bytes hello = minimalClientHello(cidExtension(kCID));
  // Prefixes from 14 bytes up end at every field of the hello walk, reaching each of its errors.
  for (size_t n = 14; n <= hello.size(); n++) inputs.push_back(head(hello, n));

  uint64_t sum = 0;
  uint64_t allocations = 0;
  {
    ::velto::testing::AllocationCounter counter;
    for (const Bytes& b : inputs) sum += ParsePacketCID(b).cid;
    allocations = counter.Count();
  }
  EXPECT_EQ(allocations, 0u);
  // Keeps the results in use and shows that some inputs really produced a CID.
  EXPECT_NE(sum, 0u);
}

struct HandshakeCase {
  std::string name;
  Bytes datagram;
  // Passed to ParseHandshakeCID apart from the datagram, so a case can give a kind that the bytes
  // do not match.
  uint8_t kind;
  uint64_t cid;       // when error is empty
  std::string error;  // the exact text
};

std::vector<HandshakeCase> handshakeCases() {
  const Bytes ch = minimalClientHello(cidExtension(kCID));  // 82 bytes, extensions at 69
  // s = 3, c = 5, k = 4, m = 2: cookie length at 63, cipher suites length at
  // 69, compression methods length at 75, extensions at 80.
  const Bytes chBig = clientHello(cidExtension(kCID), 3, 5, 4, 2);
  // Session ID length at 59 and 32 session ID bytes, then 3 bytes of suite and compression and 2
  // of extensions length: extensions at 65 + 32 = 97.
  const Bytes sh = serverHello(cidExtension(kCID), 32);
  // An 8-byte extension of another type, used to push the CID extension later or to stand in for
  // it.
  const Bytes two = extension(10, {0, 2, 0, 23});
  // Error texts are compared exactly. A CID length byte of 8 whose eight bytes do not fit also
  // gives "unexpected CID length 8", as the last two cases show.
  return {
      {"ClientHello, extension at 69", ch, 1, kCID, ""},
      {"ClientHello with trailing bytes", cat({ch, filler(5)}), 1, kCID, ""},
      {"ClientHello with every field non-empty", chBig, 1, kCID, ""},
      {"ClientHello, other extensions first",
       minimalClientHello(cat({two, extension(0xff01, {0}), cidExtension(kCID)})), 1, kCID, ""},
      {"ClientHello, extensions length field ignored",
       [] {
         Hello h;
         h.extensions = cidExtension(kCID);
         // The declared extensions length is 0, yet the CID is found: the walk runs to the end of
         // the datagram, not to the declared length.
         h.extensionsLenField = 0;
         return helloRecord(h);
       }(),
       1, kCID, ""},
      {"ClientHello, extension beyond the record length",
       cat({clientHello(two), cidExtension(kCID)}), 1, kCID, ""},
      {"ServerHello, session ID of 32, extension at 97", sh, 2, kCID, ""},
      {"any kind but 1 reads the ServerHello layout", sh, 7, kCID, ""},
      {"ServerHello layout over a ClientHello finds nothing usable", ch, 2, 0,
       "CID extension not found"},

      {"empty", {}, 1, 0, "packet too short for session ID"},
      {"59 bytes", head(ch, 59), 1, 0, "packet too short for session ID"},
      {"59 bytes, ServerHello", head(sh, 59), 2, 0, "packet too short for session ID"},
      {"no cookie length", head(ch, 60), 1, 0, "packet too short for cookie length"},
      {"no cookie length after session ID", head(chBig, 63), 1, 0,
       "packet too short for cookie length"},
      {"cipher suites length cut", head(chBig, 70), 1, 0,
       "packet too short for cipher suites length"},
      {"no cipher suites length", head(ch, 62), 1, 0, "packet too short for cipher suites length"},
      {"no compression methods length", head(chBig, 75), 1, 0,
       "packet too short for compression methods length"},
      {"no compression methods length, minimal", head(ch, 65), 1, 0,
       "packet too short for compression methods length"},
      {"extensions length cut", head(chBig, 79), 1, 0, "packet too short for extensions length"},
      {"extensions length missing", head(chBig, 78), 1, 0,
       "packet too short for extensions length"},
      {"ServerHello extensions length cut", head(sh, 96), 2, 0,
       "packet too short for extensions length"},
      {"no extensions", head(ch, 69), 1, 0, "CID extension not found"},
      {"ServerHello, no extensions", head(sh, 97), 2, 0, "CID extension not found"},
      {"3 bytes of an extension", head(ch, 72), 1, 0, "CID extension not found"},
      {"no connection_id extension", minimalClientHello(cat({two, two})), 1, 0,
       "CID extension not found"},
      {"extension length jumps past the end",
       minimalClientHello(cat({extension(10, filler(4)), head(cidExtension(kCID), 2)})), 1, 0,
       "CID extension not found"},
      {"connection_id extension without its length byte", head(ch, 73), 1, 0,
       "packet too short for CID extension"},
      {"4-byte CID", minimalClientHello(extension(54, cat({{4}, filler(4)}))), 1, 0,
       "unexpected CID length 4"},
      {"empty CID", minimalClientHello(extension(54, {0})), 1, 0, "unexpected CID length 0"},
      {"255-byte CID", minimalClientHello(extension(54, cat({{255}, filler(255)}))), 1, 0,
       "unexpected CID length 255"},
      {"8-byte CID cut short", head(ch, 81), 1, 0, "unexpected CID length 8"},
      {"8-byte CID cut after its length byte", head(ch, 74), 1, 0, "unexpected CID length 8"},
  };
}

TEST(ParseHandshakeCIDTest, Layouts) {
  for (const HandshakeCase& c : handshakeCases()) {
    SCOPED_TRACE(c.name);
    // The kind picks the layout: 1 reads the ClientHello fields and any other value reads the
    // ServerHello layout.
    const Result<uint64_t> got = ParseHandshakeCID(c.datagram, c.kind);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.cid);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(ParseHandshakeCIDTest, ErrorsAreConstantsAndDoNotAllocate) {
  const std::vector<HandshakeCase> cases = handshakeCases();
  std::vector<Error> first;
  for (const HandshakeCase& c : cases)
    first.push_back(ParseHandshakeCID(c.datagram, c.kind).error());

  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    bool same = false;
    uint64_t allocations = 0;
    {
      ::velto::testing::AllocationCounter counter;
      // The errors are compared with ==, so a repeat failure must give back the error from the
      // first call, not one newly built.
      same = ParseHandshakeCID(cases[i].datagram, cases[i].kind).error() == first[i];
      allocations = counter.Count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_TRUE(same) << "a second failure must return the same error object";
  }
}

}  // namespace
}  // namespace velto::utils
