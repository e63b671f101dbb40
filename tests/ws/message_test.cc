/*
 * Tests Message's JSON writing (MarshalJSON), its log form (LogString) and its reading
 * (UnmarshalJSON) against exact texts. Writing cases check member order, escaping, and number and
 * time formatting, and most are read back and compared with the original. Reading cases start from
 * a sentinel message, so a failure must leave it unchanged. Each success is written and read again
 * to check the round trip. Error texts are compared whole, and a separate test checks that they
 * never quote message content.
 */
#include "ws/message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velto::ws {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

// These non-finite values are used only to check that writing refuses them.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 2026-03-01T12:00:03 UTC plus ns nanoseconds.
WallTime march1(int64_t ns = 0) {
  // Time stamps are written in UTC with trailing zeros of the fraction dropped. For example,
  // march1(100'000'000) gives 12:00:03.1Z, and a zero fraction gives no point at all. The cases
  // also reach WallTime::min() and max(), written in 1677 and 2262, while the zero WallTime is
  // written 0001-01-01T00:00:00Z.
  return WallTime(sys_days(std::chrono::year(2026) / 3 / 1) + 12h + 3s +
                  std::chrono::nanoseconds(ns));
}

// The default time has a 123'456'700 ns fraction, so the plain relay-stats case also checks
// fraction trimming, giving .1234567.
Message relayStats(RelayStatsData d, WallTime ts = march1(123'456'700)) {
  Message m;
  m.Action = "relay_stats";
  m.Timestamp = ts;
  m.Data = d;
  return m;
}

RelayStatsData sampleStats() {
  // Every member has a distinct value, and 8'000'000 must appear without digit separators.
  return RelayStatsData{.ActiveConnectionsCount = 3,
                        .CPUBusyPercent = 12.5,
                        .ClientBitsPerSecond = 8'000'000,
                        .DiskUsedPercent = 41.25,
                        .HostBitsPerSecond = 2,
                        .MemoryPercent = 63.1,
                        .UptimeSeconds = 3,
                        .Version = "v0.1.6"};
}

// A relay_stats message whose CPU percentage is d, and the JSON that it
// should be written as, given the text of d.
Message statsWithCPU(double d) {
  // Only CPUBusyPercent is set, so the other percentages stay empty and are written as null.
  // Numbers use the shortest form that reads back exactly: plain decimal from 1e-6 up to just
  // below 1e21, otherwise exponent form with no leading zeros and an explicit + for positive
  // exponents. So 1e21 gives 1e+21, 1e-7 gives 1e-7, and negative zero keeps its sign.
  RelayStatsData s;
  s.CPUBusyPercent = d;
  return relayStats(s, march1());
}
// The text is inserted unquoted as the JSON number for cpu_busy_percent.
std::string statsJSONWithCPU(std::string_view text) {
  return R"({"action":"relay_stats","ts":"2026-03-01T12:00:03Z","data":{"active_connections":0,)"
         R"("cpu_busy_percent":)" +
         std::string(text) +
         R"(,"client_bits_per_second":0,"disk_used_percent":null,"host_bits_per_second":0,)"
         R"("memory_percent":null,"uptime_seconds":0,"version":""}})";
}

// Data may be nullopt, which is written as "data":null; the reading test builds its sentinel this
// way.
Message withAction(std::string action, std::optional<MessageData> data, WallTime ts = march1()) {
  Message m;
  m.Action = std::move(action);
  m.Timestamp = ts;
  m.Data = std::move(data);
  return m;
}

// A close message carrying s as its "message", and how it is written.
Message closeWith(std::string s) { return withAction("close", CloseData{"", std::move(s)}); }
// The code stays empty and s goes into "message"; escaped must already be in the written, escaped
// form.
std::string closeJSONWith(std::string_view escaped) {
  return R"({"action":"close","ts":"2026-03-01T12:00:03Z","data":{"code":"","message":")" +
         std::string(escaped) + R"("}})";
}

OfferData sampleOffer() {
  // CID is the largest 32-bit unsigned value, and the empty ControlType is not written. The second
  // candidate's port 0 and short_ttl false show that zero values inside a candidate are still
  // written.
  return OfferData{
      .Ufrag = "uf",
      .Password = "hunter2",
      .CertHash = "sha-256 AB:CD",
      .CID = 4294967295u,
      .Candidates = std::vector<Candidate>{{"192.0.2.1", 41000, true}, {"2001:db8::1", 0, false}},
      .ControlType = events::ControlType("")};
}

// Each case gives the exact text MarshalJSON must produce. When readsBack is set, that text is
// read with UnmarshalJSON and must equal the original message.
TEST(MessageTest, MarshalJSON) {
  struct Case {
    std::string name;
    Message msg;
    std::string want;
    bool readsBack = true;  // reading the text gives msg again
  };

  Message full = withAction("offer", sampleOffer());
  full.To = "host-1";
  full.From = "client-7";
  full.AttemptID = "att-42";
  // The keys are inserted out of order and the expected text lists them by byte value. So B
  // precedes alpha, because upper case sorts first, and nested object keys are sorted the same
  // way.
  full.Metadata = {{"zeta", 1},
                   {"alpha", nlohmann::json::array({true, nullptr, 2.5, "<b>"})},
                   {"B", nlohmann::json{{"y", -3}, {"x", "z"}}}};
  // With ControlType set and an empty candidate list, the text shows "candidates":[] with
  // control_type after it.
  OfferData typed = sampleOffer();
  typed.ControlType = events::ControlType("viewer");
  typed.Candidates = std::vector<Candidate>{};
  // Candidates are never set here, so the answer writes "candidates":null instead of leaving the
  // member out.
  AnswerData answer{.Ufrag = "u", .Password = "p", .CertHash = "h", .CID = 7};
  // Reset percentages stand for failed readings and must be written as null.
  RelayStatsData failed = sampleStats();
  failed.CPUBusyPercent.reset();
  failed.DiskUsedPercent.reset();
  failed.MemoryPercent.reset();
  Message emptyMetadata = withAction("sync", SyncData{});
  // An assigned but empty Metadata still produces no "metadata" member.
  emptyMetadata.Metadata = Metadata{};

  const Case cases[] = {
      {"relay stats as the relay sends them", relayStats(sampleStats()),
       R"({"action":"relay_stats","ts":"2026-03-01T12:00:03.1234567Z","data":{)"
       R"("active_connections":3,"cpu_busy_percent":12.5,"client_bits_per_second":8000000,)"
       R"("disk_used_percent":41.25,"host_bits_per_second":2,"memory_percent":63.1,)"
       R"("uptime_seconds":3,"version":"v0.1.6"}})"},
      {"failed readings are null", relayStats(failed, march1()),
       R"({"action":"relay_stats","ts":"2026-03-01T12:00:03Z","data":{)"
       R"("active_connections":3,"cpu_busy_percent":null,"client_bits_per_second":8000000,)"
       R"("disk_used_percent":null,"host_bits_per_second":2,"memory_percent":null,)"
       R"("uptime_seconds":3,"version":"v0.1.6"}})"},
      {"no data, zero time, empty action", Message{},
       R"({"action":"","ts":"0001-01-01T00:00:00Z","data":null})", false},
      {"all envelope members, metadata keys in byte order", full,
       R"({"action":"offer","ts":"2026-03-01T12:00:03Z","to":"host-1","from":"client-7",)"
       R"("attempt_id":"att-42","metadata":{"B":{"x":"z","y":-3},)"
       R"("alpha":[true,null,2.5,"\u003cb\u003e"],"zeta":1},)"
       R"("data":{"ufrag":"uf","pwd":"hunter2","cert_hash":"sha-256 AB:CD","cid":4294967295,)"
       R"("candidates":[{"addr":"192.0.2.1","port":41000,"short_ttl":true},)"
       R"({"addr":"2001:db8::1","port":0,"short_ttl":false}]}})"},
      {"empty metadata is left out", emptyMetadata,
       R"({"action":"sync","ts":"2026-03-01T12:00:03Z","data":{}})"},
      {"control type after candidates, empty list", withAction("offer", typed),
       R"({"action":"offer","ts":"2026-03-01T12:00:03Z","data":{"ufrag":"uf","pwd":"hunter2",)"
       R"("cert_hash":"sha-256 AB:CD","cid":4294967295,"candidates":[],"control_type":"viewer"}})"},
      {"answer: absent list is null, zero members written", withAction("answer", answer),
       R"({"action":"answer","ts":"2026-03-01T12:00:03Z","data":{"ufrag":"u","pwd":"p",)"
       R"("cert_hash":"h","cid":7,"candidates":null}})"},
      {"empty offer", withAction("offer", OfferData{}),
       R"({"action":"offer","ts":"2026-03-01T12:00:03Z","data":{"ufrag":"","pwd":"",)"
       R"("cert_hash":"","cid":0,"candidates":null}})"},
      {"kind without members",
       withAction("machine_access_invite_refresh", MachineAccessInviteRefreshData{}),
       R"({"action":"machine_access_invite_refresh","ts":"2026-03-01T12:00:03Z","data":{}})"},
      {"server error", withAction("error", ServerErrorData{"E42", "bad"}),
       R"({"action":"error","ts":"2026-03-01T12:00:03Z","data":{"code":"E42","message":"bad"}})"},
      // Strings.
      {"json escapes",
       closeWith("q\" b\\ n\n r\r t\t b\b f\f nul" + std::string(1, '\0') + " x1f\x1f del\x7f"),
       closeJSONWith(R"(q\" b\\ n\n r\r t\t b\b f\f nul\u0000 x1f\u001f del)"
                     "\x7f")},
      {"html and separators", closeWith("<a href=\"x\">&</a> \u2028\u2029"),
       closeJSONWith(R"(\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e \u2028\u2029)")},
      {"valid utf-8 unchanged", closeWith("héllo \U0001F600 \uFFFD"),
       closeJSONWith("héllo \U0001F600 \uFFFD")},
      {"invalid utf-8 replaced byte by byte",
       closeWith("a\xff"
                 "b\xc3"
                 "c\xe2\x82"
                 "d\xed\xa0\x80"
                 "e\xc0\xaf"
                 "f\xf4\x90\x80\x80"),
       closeJSONWith(R"(a\ufffdb\ufffdc\ufffd\ufffdd\ufffd\ufffd\ufffde\ufffd\ufffd)"
                     R"(f\ufffd\ufffd\ufffd\ufffd)"),
       false},
      // Numbers.
      {"zero", statsWithCPU(0), statsJSONWithCPU("0")},
      {"negative zero", statsWithCPU(-0.0), statsJSONWithCPU("-0")},
      {"shortest round trip", statsWithCPU(0.1 + 0.2), statsJSONWithCPU("0.30000000000000004")},
      {"whole double", statsWithCPU(100), statsJSONWithCPU("100")},
      {"1e-6 is plain", statsWithCPU(1e-6), statsJSONWithCPU("0.000001")},
      {"below 1e-6 has an exponent", statsWithCPU(1e-7), statsJSONWithCPU("1e-7")},
      {"negative small", statsWithCPU(-1.5e-7), statsJSONWithCPU("-1.5e-7")},
      {"just below 1e21 is plain", statsWithCPU(999999999999999900000.0),
       statsJSONWithCPU("999999999999999900000")},
      {"1e21 has an exponent", statsWithCPU(1e21), statsJSONWithCPU("1e+21")},
      {"three exponent digits", statsWithCPU(1.7976931348623157e308),
       statsJSONWithCPU("1.7976931348623157e+308")},
      {"smallest subnormal", statsWithCPU(5e-324), statsJSONWithCPU("5e-324")},
      // Time stamps.
      {"one nanosecond", relayStats({}, march1(1)),
       R"({"action":"relay_stats","ts":"2026-03-01T12:00:03.000000001Z","data":{)"
       R"("active_connections":0,"cpu_busy_percent":null,"client_bits_per_second":0,)"
       R"("disk_used_percent":null,"host_bits_per_second":0,"memory_percent":null,)"
       R"("uptime_seconds":0,"version":""}})"},
      {"tenth of a second", withAction("sync", SyncData{}, march1(100'000'000)),
       R"({"action":"sync","ts":"2026-03-01T12:00:03.1Z","data":{}})"},
      {"just before the epoch", withAction("sync", SyncData{}, WallTime(-1ns)),
       R"({"action":"sync","ts":"1969-12-31T23:59:59.999999999Z","data":{}})"},
      {"leap day",
       withAction("sync", SyncData{}, WallTime(sys_days(std::chrono::year(2024) / 2 / 29))),
       R"({"action":"sync","ts":"2024-02-29T00:00:00Z","data":{}})"},
      {"earliest time", withAction("sync", SyncData{}, WallTime::min()),
       R"({"action":"sync","ts":"1677-09-21T00:12:43.145224192Z","data":{}})"},
      {"latest time", withAction("sync", SyncData{}, WallTime::max()),
       R"({"action":"sync","ts":"2262-04-11T23:47:16.854775807Z","data":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = c.msg.MarshalJSON();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    if (!c.readsBack) continue;
    Message back;
    // UnmarshalJSON returns an Error that tests true on failure, hence ASSERT_FALSE for success.
    ASSERT_FALSE(back.UnmarshalJSON(*got)) << "read back";
    EXPECT_EQ(back, c.msg);
  }
}

TEST(MessageTest, MarshalJSONRefusesNonFiniteNumbers) {
  struct Case {
    const char* name;
    Message msg;
    const char* want;
    const char* inLog;  // what the log form shows instead
  };
  Message inMetadata = withAction("sync", SyncData{});
  // A -Inf nested in a metadata array must be refused just like a non-finite top-level field.
  inMetadata.Metadata["n"] = nlohmann::json::array({1, -kInf});
  // MarshalJSON fails and names the value as NaN, +Inf or -Inf. LogString still produces text,
  // with null where the number was.
  const Case cases[] = {
      {"NaN percentage", statsWithCPU(kNaN), "unsupported value: NaN",
       R"("cpu_busy_percent":null,)"},
      {"infinite percentage", statsWithCPU(kInf), "unsupported value: +Inf",
       R"("cpu_busy_percent":null,)"},
      {"in metadata", inMetadata, "unsupported value: -Inf", R"("metadata":{"n":[1,null]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = c.msg.MarshalJSON();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_NE(c.msg.LogString().find(c.inLog), std::string::npos) << c.msg.LogString();
  }
}

TEST(MessageTest, LogStringLeavesOutPasswords) {
  Message offer = withAction("offer", sampleOffer());
  // The log form is the JSON form with "pwd" left out; all other members keep their order and
  // values.
  EXPECT_EQ(offer.LogString(),
            R"({"action":"offer","ts":"2026-03-01T12:00:03Z","data":{"ufrag":"uf",)"
            R"("cert_hash":"sha-256 AB:CD","cid":4294967295,"candidates":[)"
            R"({"addr":"192.0.2.1","port":41000,"short_ttl":true},)"
            R"({"addr":"2001:db8::1","port":0,"short_ttl":false}]}})");
  Message answer = withAction("answer", AnswerData{.Password = "hunter2"});
  EXPECT_EQ(answer.LogString().find("hunter2"), std::string::npos);
  EXPECT_EQ(answer.LogString().find("pwd"), std::string::npos);
  Message stats = relayStats(sampleStats());
  // Relay stats hold no password, so both forms must be identical.
  EXPECT_EQ(stats.LogString(), *stats.MarshalJSON());
}

TEST(MessageTest, UnmarshalJSON) {
  struct Case {
    std::string name;
    std::string input;
    Message want;              // when wantErr is empty
    std::string wantErr = {};  // the exact error text
  };

  // Read from a +01:00 offset as 13:00:03.5, this is 12:00:03.5 UTC, that is march1(500'000'000).
  // Unknown members such as "extra", "other" and "x" are skipped.
  Message offer = withAction("offer", sampleOffer(), march1(500'000'000));
  offer.To = "host-1";
  offer.From = "client-7";
  offer.AttemptID = "att-42";
  offer.Metadata = {{"n", 1.5}, {"o", nlohmann::json{{"k", nlohmann::json::array({1, -2})}}}};
  std::get<OfferData>(*offer.Data).ControlType = events::ControlType("viewer");

  // This is the expected result of both the case-folding case and the duplicate-member case. Its
  // time is zero because neither input has "ts".
  OfferData folded;
  folded.CID = 5;
  folded.Ufrag = "u";
  folded.CertHash = "h";
  Message foldedMsg = withAction("offer", folded, WallTime{});
  foldedMsg.AttemptID = "a";

  // A null array entry reads as a zero Candidate, and a missing short_ttl reads as false.
  OfferData nullEntries;
  nullEntries.Candidates = std::vector<Candidate>{{}, {"x", 65535, false}};

  // The input gives cid as 168496141, which is 0x0a0b0c0d. The answer's control_type is ignored,
  // and "candidates":[] reads as an empty list rather than an absent one.
  AnswerData answer{.Ufrag = "u",
                    .Password = "p",
                    .CertHash = "h",
                    .CID = 0x0a0b0c0d,
                    .Candidates = std::vector<Candidate>{}};

  // The int64 extremes must read exactly, and the integer text 12 fills a double. The percentages
  // left unset here correspond to members absent from or null in the input.
  RelayStatsData stats;
  stats.ActiveConnectionsCount = std::numeric_limits<int64_t>::min();
  stats.CPUBusyPercent = 12.0;
  stats.DiskUsedPercent = 1e300;
  stats.HostBitsPerSecond = std::numeric_limits<int64_t>::max();
  stats.UptimeSeconds = 0;  // "-0"
  stats.Version = "v0.1.6";

  Message unicode = withAction("sync", SyncData{}, WallTime{});
  // Each byte of an encoded surrogate is replaced on its own.
  unicode.From = "a\uFFFDb\uFFFD\uFFFD\uFFFDc\uFFFD\U0001F600";

  // Inside the message object, 1001 arrays nest 1002 levels and must be refused; 999 arrays, 1000
  // levels, are accepted.
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  const std::string ok999 = std::string(999, '[') + std::string(999, ']');
  // Every range failure on cid gives this one text whatever number was sent, so the value is never
  // quoted.
  const std::string kCidErr =
      "cannot read number into OfferData.cid (whole number from 0 to 4294967295)";

  // Member names match without case, including Unicode folds such as the Kelvin sign for k and
  // long s for s, and the last duplicate wins. Null leaves a member at its zero value, and a
  // memberless kind needs data as an object or null. cid refuses -0, fractions and exponents,
  // though int64 uptime takes -0. Time stamps need T, upper-case Z or an offset, and valid fields;
  // they convert to UTC with fractions cut at nanoseconds. Syntax errors give the 0-based offset
  // of the first bad byte, for example 28 for a second object after 27 bytes and a blank.
  const Case cases[] = {
      // Whole messages.
      {"offer with everything",
       R"({"action":"offer","ts":"2026-03-01T13:00:03.5+01:00","to":"host-1","from":"client-7",)"
       R"("attempt_id":"att-42","metadata":{"n":1.5,"o":{"k":[1,-2]}},"extra":[1,{"x":2}],)"
       R"("data":{"ufrag":"uf","pwd":"hunter2","cert_hash":"sha-256 AB:CD","cid":4294967295,)"
       R"("candidates":[{"addr":"192.0.2.1","port":41000,"short_ttl":true,"other":1},)"
       R"({"addr":"2001:db8::1","port":0,"short_ttl":false}],"control_type":"viewer","x":null}})",
       offer},
      {"answer",
       R"({"action":"answer","ts":"2026-03-01T12:00:03Z","data":{"ufrag":"u","pwd":"p",)"
       R"("cert_hash":"h","cid":168496141,"candidates":[],"control_type":"ignored"}})",
       withAction("answer", answer)},
      {"relay stats, a member named with the Kelvin sign",
       R"({"action":"relay_stats","ts":"2026-03-01T12:00:03Z","data":{)"
       R"("active_connections":-9223372036854775808,"cpu_busy_percent":12,)"
       R"("dis\u212A_used_percent":1e300,"memory_percent":null,)"
       R"("host_bits_per_second":9223372036854775807,"uptime_seconds":-0,)"
       R"("version":"v0.1.6"}})",
       withAction("relay_stats", stats)},
      {"error message stays a message",
       R"({"action":"error","ts":"2026-03-01T12:00:03Z","data":{"code":"E1","message":"m"}})",
       withAction("error", ServerErrorData{"E1", "m"})},
      // Kinds without members, and "data".
      {"decline with empty object", R"({"action":"decline","data":{}})",
       withAction("decline", DeclineData{}, WallTime{})},
      {"decline with null", R"({"action":"decline","data":null})",
       withAction("decline", DeclineData{}, WallTime{})},
      {"members of a memberless kind are ignored", R"({"action":"sync","data":{"a":[1,{}]}})",
       withAction("sync", SyncData{}, WallTime{})},
      {"decline without data", R"({"action":"decline"})", {}, "unexpected end of JSON input"},
      {"decline with an array",
       R"({"action":"decline","data":[]})",
       {},
       "cannot read array into DeclineData (object or null)"},
      {"offer with null data is a zero offer", R"({"action":"offer","data":null})",
       withAction("offer", OfferData{}, WallTime{})},
      {"offer data of the wrong type",
       R"({"action":"offer","data":"x"})",
       {},
       "cannot read string into OfferData (object)"},
      // Numbers in range.
      {"offer without cid", R"({"action":"offer","data":{"pwd":"hunter2"}})",
       withAction("offer", OfferData{.Password = "hunter2"}, WallTime{})},
      {"cid too large",
       R"({"action":"offer","data":{"pwd":"hunter2","cid":4294967296}})",
       {},
       kCidErr},
      {"cid negative", R"({"action":"offer","data":{"cid":-1}})", {}, kCidErr},
      {"cid negative zero", R"({"action":"offer","data":{"cid":-0}})", {}, kCidErr},
      {"cid with fraction", R"({"action":"offer","data":{"cid":1.5}})", {}, kCidErr},
      {"cid with exponent", R"({"action":"offer","data":{"cid":1e2}})", {}, kCidErr},
      {"cid as string",
       R"({"action":"offer","data":{"cid":"1"}})",
       {},
       "cannot read string into OfferData.cid (whole number from 0 to 4294967295)"},
      {"port too large",
       R"({"action":"answer","data":{"candidates":[{"port":65536}]}})",
       {},
       "cannot read number into Candidate.port (whole number from 0 to 65535)"},
      {"int64 overflow",
       R"({"action":"relay_stats","data":{"uptime_seconds":9223372036854775808}})",
       {},
       "cannot read number into RelayStatsData.uptime_seconds (whole number in signed 64 bits)"},
      {"percentage beyond double",
       R"({"action":"relay_stats","data":{"memory_percent":1e400}})",
       {},
       "number out of range"},
      {"percentage as string",
       R"({"action":"relay_stats","data":{"memory_percent":"1"}})",
       {},
       "cannot read string into RelayStatsData.memory_percent (number or null)"},
      {"null candidate entries",
       R"({"action":"offer","data":{"candidates":[null,{"addr":"x","port":65535}]}})",
       withAction("offer", nullEntries, WallTime{})},
      {"candidates of the wrong type",
       R"({"action":"offer","data":{"candidates":{}}})",
       {},
       "cannot read object into OfferData.candidates (array of candidates)"},
      {"bool of the wrong type",
       R"({"action":"offer","data":{"candidates":[{"short_ttl":1}]}})",
       {},
       "cannot read number into Candidate.short_ttl (boolean)"},
      // Unknown actions.
      {"unknown action", R"({"action":"bogus","data":[1,2]})", {}, "unknown action: bogus"},
      {"unknown action without data", R"({"action":"bogus"})", {}, "unknown action: bogus"},
      {"actions are case-sensitive",
       R"({"action":"Offer","data":{}})",
       {},
       "unknown action: Offer"},
      {"missing action", R"({"data":{}})", {}, "unknown action: "},
      {"null action", R"({"action":null,"data":{}})", {}, "unknown action: "},
      {"null message", "null", {}, "unknown action: "},
      // Member names.
      {"names in any case",
       R"({"ACTION":"offer","Attempt_ID":"a","DATA":{"CID":5,"Ufrag":"u","cert_haſh":"h"}})",
       foldedMsg},
      {"last duplicate wins",
       R"({"action":"sync","data":{"cid":1},"Action":"offer","data":{"cid":1,"CID":5,"ufrag":"x",)"
       R"("ufrag":"u","cert_hash":"h"},"attempt_id":"b","attempt_id":"a"})",
       foldedMsg},
      {"nulls leave zero values",
       R"({"action":"offer","ts":null,"to":null,"metadata":null,"data":{"ufrag":null,)"
       R"("cid":null,"candidates":null,"control_type":null}})",
       withAction("offer", OfferData{}, WallTime{})},
      // Time stamps.
      {"zero time", R"({"action":"sync","ts":"0001-01-01T00:00:00Z","data":{}})",
       withAction("sync", SyncData{}, WallTime{})},
      {"zero time with an offset",
       R"({"action":"sync","ts":"0001-01-01T01:30:00+01:30","data":{}})",
       withAction("sync", SyncData{}, WallTime{})},
      {"fraction beyond nanoseconds is cut",
       R"({"action":"sync","ts":"2026-03-01T12:00:03.123456789999Z","data":{}})",
       withAction("sync", SyncData{}, march1(123'456'789))},
      {"negative offset", R"({"action":"sync","ts":"2026-03-01T07:30:03.1-04:30","data":{}})",
       withAction("sync", SyncData{}, march1(100'000'000))},
      {"no such day",
       R"({"action":"sync","ts":"2026-02-29T00:00:00Z","data":{}})",
       {},
       "cannot read Message.ts (RFC 3339 date-time)"},
      {"blank instead of T",
       R"({"action":"sync","ts":"2026-03-01 12:00:03Z","data":{}})",
       {},
       "cannot read Message.ts (RFC 3339 date-time)"},
      {"lower-case z",
       R"({"action":"sync","ts":"2026-03-01T12:00:03z","data":{}})",
       {},
       "cannot read Message.ts (RFC 3339 date-time)"},
      {"leap second",
       R"({"action":"sync","ts":"2026-03-01T23:59:60Z","data":{}})",
       {},
       "cannot read Message.ts (RFC 3339 date-time)"},
      {"point without digits",
       R"({"action":"sync","ts":"2026-03-01T12:00:03.Z","data":{}})",
       {},
       "cannot read Message.ts (RFC 3339 date-time)"},
      {"offset hour out of range",
       R"({"action":"sync","ts":"2026-03-01T12:00:03+24:00","data":{}})",
       {},
       "cannot read Message.ts (RFC 3339 date-time)"},
      {"no zone",
       R"({"action":"sync","ts":"2026-03-01T12:00:03","data":{}})",
       {},
       "cannot read Message.ts (RFC 3339 date-time)"},
      {"time as number",
       R"({"action":"sync","ts":0,"data":{}})",
       {},
       "cannot read number into Message.ts (RFC 3339 date-time)"},
      {"time out of range",
       R"({"action":"sync","ts":"3000-01-01T00:00:00Z","data":{}})",
       {},
       "cannot read Message.ts (time out of range)"},
      // Envelope types and syntax.
      {"action of the wrong type",
       R"({"action":1,"data":{}})",
       {},
       "cannot read number into Message.action (string)"},
      {"metadata of the wrong type",
       R"({"action":"sync","metadata":[],"data":{}})",
       {},
       "cannot read array into Message.metadata (object or null)"},
      {"metadata number beyond double",
       R"({"action":"sync","metadata":{"a":[1e999]},"data":{}})",
       {},
       "number out of range"},
      {"not an object", R"(["action"])", {}, "cannot read array into Message (object)"},
      {"empty input", "", {}, "unexpected end of JSON input"},
      {"blank input", " \n", {}, "unexpected end of JSON input"},
      {"truncated",
       R"({"action":"offer","data":{"pwd":"hunter2")",
       {},
       "unexpected end of JSON input"},
      {"truncated in a string",
       R"({"action":"offer","data":{"pwd":"hunt)",
       {},
       "unexpected end of JSON input"},
      {"bad token",
       R"({"action":"offer","data":{"pwd":"hunter2" x}})",
       {},
       "invalid JSON syntax at byte offset 42"},
      {"trailing data",
       R"({"action":"sync","data":{}} {})",
       {},
       "invalid JSON syntax at byte offset 28"},
      {"trailing comma",
       R"({"action":"sync","data":{},})",
       {},
       "invalid JSON syntax at byte offset 27"},
      {"control character in a string",
       "{\"action\":\"sy\nnc\",\"data\":{}}",
       {},
       "invalid JSON syntax at byte offset 13"},
      {"byte order mark",
       "\xEF\xBB\xBF{\"action\":\"sync\",\"data\":{}}",
       {},
       "invalid JSON syntax at byte offset 0"},
      {"nesting too deep",
       R"({"action":"sync","data":{},"x":)" + deep + "}",
       {},
       "exceeded max depth"},
      {"deep but allowed", R"({"action":"sync","data":{},"x":)" + ok999 + "}",
       withAction("sync", SyncData{}, WallTime{})},
      // Strings that are not clean UTF-8 read with U+FFFD in place.
      {"invalid utf-8 and lone surrogates",
       "{\"action\":\"sync\",\"data\":{},\"from\":\"a\xff"
       "b\xed\xa0\x80"
       R"(c\ud800\ud83d\ude00"})",
       unicode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same sentinel, so a failed read can be checked against it to show
    // nothing changed.
    Message got = withAction("sentinel", std::nullopt);
    Error err = got.UnmarshalJSON(c.input);
    if (!c.wantErr.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.wantErr);
      // Only unknown-action failures may match ErrUnknownAction; all other errors must not.
      EXPECT_EQ(err.Is(ErrUnknownAction), c.wantErr.starts_with("unknown action"));
      EXPECT_EQ(got, withAction("sentinel", std::nullopt)) << "a failed read changes nothing";
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(got, c.want);
    // What was read writes and reads back as the same message.
    Result<std::string> text = got.MarshalJSON();
    ASSERT_TRUE(text.ok()) << text.error().Message();
    Message back;
    ASSERT_FALSE(back.UnmarshalJSON(*text)) << *text;
    EXPECT_EQ(back, got);
  }
}

// Error texts go to log lines; they must not carry what a message holds.
TEST(MessageTest, ErrorsNeverQuoteContent) {
  // Each input fails right at the text hunter2: a wrongly typed cid, a negative cid, bad syntax, a
  // bad escape, a broken surrogate escape, and a bare word. The rest are a bad time stamp, an
  // out-of-range number under that key, and a string port after an unknown member of that name.
  const char* inputs[] = {
      R"({"action":"offer","data":{"pwd":"hunter2","cid":"hunter2"}})",
      R"({"action":"offer","data":{"pwd":"hunter2","cid":-1}})",
      R"({"action":"offer","data":{"pwd":"hunter2" "x"}})",
      R"({"action":"offer","data":{"pwd":"hunter2\q"}})",
      R"({"action":"offer","data":{"pwd":"hunter2\ud800\u"}})",
      R"({"action":"offer","data":{"pwd":hunter2}})",
      R"({"action":"offer","ts":"hunter2","data":{}})",
      R"({"action":"offer","metadata":{"hunter2":1e999},"data":{}})",
      R"({"hunter2":1,"action":"offer","data":{"candidates":[{"addr":"hunter2","port":"hunter2"}]}})",
  };
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    Message m;
    Error err = m.UnmarshalJSON(in);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().find("hunter"), std::string::npos) << err.Message();
  }
  // The action names the kind of message and is the one text an error quotes.
  Message m;
  EXPECT_EQ(m.UnmarshalJSON(R"({"action":"hunter2","data":{"pwd":"x"}})").Message(),
            "unknown action: hunter2");
}

}  // namespace
}  // namespace velto::ws
