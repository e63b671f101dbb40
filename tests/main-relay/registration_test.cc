/*
 * Drives handleHeyyy and handleClientHello against a real attempt store and forward table on a
 * fake clock. Each test checks the log lines a call writes, whether the CID is still ready and
 * what the session holds. The host announces itself with a "heyyy" datagram carrying the CID, and
 * the client with a ClientHello whose connection ID extension carries it. Whichever comes first
 * consumes the ready CID and creates the session. handleClientHello returns the host's address, or
 * nothing while no host is known.
 */
#include "main-relay/registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "main-relay/relay_testing.h"
#include "main-relay/utils/dtls_packets.h"

namespace velto::relay {
namespace {

using testing::Bytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::untimedLines;
namespace dtls = utils::testing;

// The client half 7 goes in the high 32 bits and the host half 9 in the low: 7 × 2^32 + 9 =
// 30064771081, the number every log line prints.
constexpr uint64_t kCID = state::fullCID(7, 9);  // 30064771081
const Endpoint kHost = Endpoint::V4(203, 0, 113, 5, 7000);
const Endpoint kClient = Endpoint::V4(198, 51, 100, 9, 4000);

// The five ASCII letters followed by the CID's wire bytes, the same layout the first test spells
// out by hand.
Bytes heyyy(uint64_t cid) { return dtls::cat({testing::bytesOf("heyyy"), dtls::cidBytes(cid)}); }

// A ClientHello record whose connection ID extension carries cid.
Bytes clientHello(uint64_t cid) { return testing::hello(1, dtls::cidExtension(cid)); }

class RegistrationTest : public ::testing::Test {
 protected:
  // Null when no session holds cid; a hit goes through Lookup, so it also refreshes that session's
  // LastActive.
  const state::Session* session(uint64_t cid) { return table->Lookup(cid); }

  FakeClock clock;
  // Store and table read the same fake clock, which no test here advances, so no session goes
  // stale mid-test.
  std::unique_ptr<state::AttemptStore> store = state::NewAttemptStore(clock);
  std::unique_ptr<state::ForwardTable> table =
      state::NewForwardTable(state::ClockNowFunc(clock)).value();
  // Captures down to debug level, so the DEBUG lines for rejected datagrams are recorded too.
  log::Capture cap{log::kDebug};
};

TEST_F(RegistrationTest, HostFirstThenClient) {
  // Either side can register only once the CID is ready, as the backend's offer and answer would
  // make it.
  testing::makeReady(*store, kCID);

  // The CID on the wire: host half first, least significant byte first.
  const Bytes hey = {'h', 'e', 'y', 'y', 'y', 0x09, 0, 0, 0, 0x07, 0, 0, 0, 0xee};
  // The extra 0xee after the CID does not stop registration: the host is stored under the same CID
  // as kCID.
  handleHeyyy(*store, *table, hey, kHost);
  EXPECT_THAT(
      untimedLines(cap),
      ElementsAre("level=INFO msg=\"host registered\" cid=30064771081 from=203.0.113.5:7000"));
  // Registration consumes the CID, so from here on it lives only as the session in the table.
  EXPECT_FALSE(store->IsReady(kCID));
  ASSERT_NE(session(kCID), nullptr);
  EXPECT_EQ(session(kCID)->HostAddr, kHost);
  EXPECT_FALSE(session(kCID)->ClientAddr.IsSet());

  cap.Clear();
  // The returned endpoint is where the client's traffic goes: the host stored above.
  EXPECT_EQ(handleClientHello(*store, *table, clientHello(kCID), kClient), kHost);
  EXPECT_THAT(untimedLines(cap), ElementsAre("level=INFO msg=\"client registered\" cid=30064771081 "
                                             "from=198.51.100.9:4000 host=203.0.113.5:7000"));
  EXPECT_EQ(session(kCID)->ClientAddr, kClient);

  // A later "heyyy" never moves the host, and says nothing.
  cap.Clear();
  handleHeyyy(*store, *table, heyyy(kCID), Endpoint::V4(192, 0, 2, 1, 1));
  EXPECT_EQ(session(kCID)->HostAddr, kHost);
  EXPECT_THAT(cap.Lines(), IsEmpty());

  // A ClientHello from a new Endpoint moves the client there.
  const Endpoint moved = Endpoint::V4(198, 51, 100, 9, 4001);
  EXPECT_EQ(handleClientHello(*store, *table, clientHello(kCID), moved), kHost);
  EXPECT_EQ(session(kCID)->ClientAddr, moved);
  EXPECT_EQ(session(kCID)->HostAddr, kHost);
}

TEST_F(RegistrationTest, ClientFirstWaitsForHost) {
  testing::makeReady(*store, kCID);

  // The first ClientHello consumes the CID and makes an empty session, but with no host to return
  // it gives nullopt.
  EXPECT_EQ(handleClientHello(*store, *table, clientHello(kCID), kClient), std::nullopt);
  EXPECT_THAT(untimedLines(cap),
              ElementsAre("level=DEBUG msg=\"ClientHello before host heyyy\" cid=30064771081 "
                          "from=198.51.100.9:4000"));
  EXPECT_FALSE(store->IsReady(kCID));
  ASSERT_NE(session(kCID), nullptr);
  EXPECT_FALSE(session(kCID)->HostAddr.IsSet());
  EXPECT_FALSE(session(kCID)->ClientAddr.IsSet()) << "the client is not stored before the host";

  cap.Clear();
  // The CID is no longer ready, yet this heyyy succeeds because the session already exists; it
  // fills the empty host address.
  handleHeyyy(*store, *table, heyyy(kCID), kHost);
  EXPECT_THAT(cap.Lines(), IsEmpty()) << "the host joins an existing session silently";
  EXPECT_EQ(session(kCID)->HostAddr, kHost);

  // The client is stored only when it sends its ClientHello again, now that a host exists.
  EXPECT_EQ(handleClientHello(*store, *table, clientHello(kCID), kClient), kHost);
  EXPECT_THAT(untimedLines(cap), ElementsAre("level=INFO msg=\"client registered\" cid=30064771081 "
                                             "from=198.51.100.9:4000 host=203.0.113.5:7000"));
  EXPECT_EQ(session(kCID)->ClientAddr, kClient);
}

TEST_F(RegistrationTest, RejectedRegistrations) {
  struct Case {
    const char* name;
    bool ready;  // kCID made ready first
    bool hello;  // ClientHello (else "heyyy")
    // A captureless lambda, so it converts to this plain function pointer.
    Bytes (*datagram)();
    const char* wantLine;  // nullptr: nothing logged
    // Whether kCID is still ready after the call: datagrams that fail to parse leave it ready.
    bool stillReady;
  };
  const Case kCases[] = {
      {"heyyy for a CID that is not ready", false, false, [] { return heyyy(kCID); },
       "level=DEBUG msg=\"heyyy cid unkown\" error=\"unknown CID\" cid=30064771081 "
       "from=203.0.113.5:7000",
       false},
      {"heyyy shorter than 13 bytes", true, false, [] { return dtls::head(heyyy(kCID), 12); },
       nullptr, true},
      {"heyyy of only 8 bytes", true, false, [] { return Bytes{'h', 'e', 'y', 'y', 'y', 9, 0, 0}; },
       nullptr, true},
      {"ClientHello for a CID that is not ready", false, true, [] { return clientHello(kCID); },
       "level=DEBUG msg=\"ClientHello for unknown CID\" cid=30064771081 from=203.0.113.5:7000",
       false},
      {"ClientHello with a 4-byte connection ID", true, true,
       [] {
         // A connection ID extension whose length byte is 4, followed by four bytes; this length
         // is rejected before any lookup, so the CID stays ready.
         return testing::hello(1, dtls::extension(54, {4, 9, 0, 0, 0}));
       },
       "level=DEBUG msg=\"failed to parse CID from ClientHello\" "
       "error=\"unexpected CID length 4\" from=203.0.113.5:7000",
       true},
      {"ClientHello cut short", true, true, [] { return dtls::head(clientHello(kCID), 59); },
       "level=DEBUG msg=\"failed to parse CID from ClientHello\" "
       "error=\"packet too short for session ID\" from=203.0.113.5:7000",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Fresh store, table and capture for each case, so a CID consumed or a session made in one
    // case can't leak into the next.
    store = state::NewAttemptStore(clock);
    table = state::NewForwardTable(state::ClockNowFunc(clock)).value();
    cap.Clear();
    if (c.ready) testing::makeReady(*store, kCID);

    const Bytes d = c.datagram();
    if (c.hello) {
      // Every hello here is sent from kHost; the source only shows up in the log line.
      EXPECT_EQ(handleClientHello(*store, *table, d, kHost), std::nullopt);
    } else {
      handleHeyyy(*store, *table, d, kHost);
    }
    if (c.wantLine != nullptr) {
      EXPECT_THAT(untimedLines(cap), ElementsAre(c.wantLine));
    } else {
      EXPECT_THAT(cap.Lines(), IsEmpty());
    }
    // No rejected datagram may leave a session behind.
    EXPECT_EQ(session(kCID), nullptr);
    EXPECT_EQ(store->IsReady(kCID), c.stillReady);
  }
}

// Sixteen fresh sessions fill the probe neighbourhood of a slot; a ready CID
// whose home is that slot can't be inserted, and the consumed CID is lost.
TEST_F(RegistrationTest, FullNeighbourhoodLosesTheCID) {
  constexpr size_t kSlot = 4242;
  // Fills the sixteen slots from kSlot with fresh sessions; the clock never moves, so none turns
  // stale and can be taken over.
  for (uint64_t k = 1; k <= 16; k++) {
    const uint64_t cid = testing::cidWithHomeSlot(kSlot, k);
    ASSERT_EQ(state::HomeSlot(cid), kSlot);
    ASSERT_NE(table->Insert(cid), nullptr);
  }
  // Both CIDs to register also have home slot kSlot, so their inserts find no room.
  const uint64_t hostCID = testing::cidWithHomeSlot(kSlot, 17);
  const uint64_t clientCID = testing::cidWithHomeSlot(kSlot, 18);
  testing::makeReady(*store, hostCID);
  testing::makeReady(*store, clientCID);
  ASSERT_TRUE(store->IsReady(hostCID) && store->IsReady(clientCID));

  handleHeyyy(*store, *table, heyyy(hostCID), kHost);
  EXPECT_THAT(untimedLines(cap),
              ElementsAre("level=ERROR msg=\"heyyy registration failure\" error=\"insert failed\" "
                          "cid=" +
                          std::to_string(hostCID) + " from=203.0.113.5:7000"));
  // The CID was consumed before the insert failed, so it is gone even though no session was made.
  EXPECT_FALSE(store->IsReady(hostCID));
  EXPECT_EQ(session(hostCID), nullptr);

  // Not registrable again until the backend makes it ready anew.
  cap.Clear();
  handleHeyyy(*store, *table, heyyy(hostCID), kHost);
  // Exactly one unknown-CID line: the retry fails at the store, not at the table.
  ASSERT_EQ(cap.Find("heyyy cid unkown").size(), 1u);

  cap.Clear();
  // The ClientHello path fails the same way but logs at DEBUG rather than ERROR, and it too
  // consumes the CID.
  EXPECT_EQ(handleClientHello(*store, *table, clientHello(clientCID), kClient), std::nullopt);
  EXPECT_THAT(untimedLines(cap),
              ElementsAre("level=DEBUG msg=\"ClientHello insert failed\" cid=" +
                          std::to_string(clientCID) + " from=198.51.100.9:4000"));
  EXPECT_FALSE(store->IsReady(clientCID));
}

}  // namespace
}  // namespace velto::relay
