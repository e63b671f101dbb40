#include "ws/message.h"

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "ws/json_reader.h"
#include "ws/json_writer.h"
#include "ws/utf8.h"

namespace velto::ws {

const Error ErrUnknownAction = Error::New("unknown action");

namespace {

using json::Value;

// ---------------------------------------------------------------------------
// Time stamps (RFC 3339)

// 0001-01-01T00:00:00Z in seconds from the Unix epoch: how peers write "no
// time", which the zero WallTime stands for here.
constexpr int64_t kYearOneSeconds = -62135596800;

void appendPadded(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// 2026-03-01T12:00:03.1234567Z: UTC, up to nine fraction digits, trailing
// zeros dropped, the point too when nothing is left after it.
std::string formatTimestamp(WallTime t) {
  if (t == WallTime{}) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  // Whole seconds and days as plain integers: the day of the earliest
  // representable time starts before the nanosecond range does.
  const int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  int64_t dayNumber = secs / 86400;
  int64_t secOfDay = secs % 86400;
  if (secOfDay < 0) {
    secOfDay += 86400;
    --dayNumber;
  }
  const year_month_day ymd{sys_days(days(dayNumber))};
  std::string out;
  out.reserve(30);
  appendPadded(out, static_cast<int>(ymd.year()), 4);
  out.push_back('-');
  appendPadded(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  appendPadded(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  appendPadded(out, secOfDay / 3600, 2);
  out.push_back(':');
  appendPadded(out, secOfDay / 60 % 60, 2);
  out.push_back(':');
  appendPadded(out, secOfDay % 60, 2);
  if (frac != 0) {
    int width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out.push_back('.');
    appendPadded(out, frac, width);
  }
  out.push_back('Z');
  return out;
}

// Reads digits s[pos, pos+n) as a number from lo to hi; -1 when they are not
// that.
int fixedNumber(std::string_view s, size_t pos, size_t n, int lo, int hi) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v >= lo && v <= hi ? v : -1;
}

const Error kBadTimestamp = Error::New("cannot read Message.ts (RFC 3339 date-time)");
const Error kTimestampRange = Error::New("cannot read Message.ts (time out of range)");

// An RFC 3339 date-time: 2006-01-02T15:04:05, an optional fraction of one or
// more digits (nanoseconds; digits past the ninth are dropped), and Z or a
// ±hh:mm offset. Upper-case T and Z only; no leap second.
Result<WallTime> parseTimestamp(std::string_view s) {
  using namespace std::chrono;
  const int y = fixedNumber(s, 0, 4, 0, 9999);
  const int mo = fixedNumber(s, 5, 2, 1, 12);
  const int d = fixedNumber(s, 8, 2, 1, 31);
  const int h = fixedNumber(s, 11, 2, 0, 23);
  const int mi = fixedNumber(s, 14, 2, 0, 59);
  const int sec = fixedNumber(s, 17, 2, 0, 59);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0 || s[4] != '-' || s[7] != '-' ||
      s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return kBadTimestamp;
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return kBadTimestamp;
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos + 1 < s.size() && s[pos] == '.' && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    int digits = 0;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      if (digits < 9) {
        nsec = nsec * 10 + (s[pos] - '0');
        ++digits;
      }
    }
    for (; digits < 9; ++digits) nsec *= 10;
  }
  int64_t offset = 0;
  const std::string_view zone = s.substr(pos);
  if (zone != "Z") {
    const int oh = fixedNumber(zone, 1, 2, 0, 23);
    const int om = fixedNumber(zone, 4, 2, 0, 59);
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || oh < 0 ||
        om < 0) {
      return kBadTimestamp;
    }
    offset = (zone[0] == '-' ? -1 : 1) * (int64_t{oh} * 3600 + om * 60);
  }
  const int64_t secs =
      int64_t{sys_days(ymd).time_since_epoch().count()} * 86400 + h * 3600 + mi * 60 + sec - offset;
  if (secs == kYearOneSeconds && nsec == 0) return WallTime{};
  // Borrow a second for the fraction below zero, so that the earliest
  // representable times do not overflow on the way.
  int64_t s0 = secs;
  int64_t n0 = nsec;
  if (s0 < 0 && n0 > 0) {
    s0 += 1;
    n0 -= 1'000'000'000;
  }
  int64_t ns = 0;
  if (__builtin_mul_overflow(s0, int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, n0, &ns)) {
    return kTimestampRange;
  }
  return WallTime(duration_cast<WallTime::duration>(nanoseconds(ns)));
}

// ---------------------------------------------------------------------------
// Writing

class MessageWriter {
 public:
  // forLog: leave out "pwd" and write null for doubles that JSON cannot hold.
  explicit MessageWriter(bool forLog) : forLog_(forLog) {}

  void write(const Message& m) {
    w_.BeginObject();
    w_.Key("action");
    w_.String(m.Action);
    w_.Key("ts");
    w_.String(formatTimestamp(m.Timestamp));
    optionalString("to", m.To);
    optionalString("from", m.From);
    optionalString("attempt_id", m.AttemptID);
    if (!m.Metadata.empty()) {
      w_.Key("metadata");
      w_.BeginObject();
      for (const auto& [key, value] : m.Metadata) {
        w_.Key(key);
        any(value);
      }
      w_.EndObject();
    }
    w_.Key("data");
    if (m.Data) {
      std::visit([this](const auto& d) { data(d); }, *m.Data);
    } else {
      w_.Null();
    }
    w_.EndObject();
  }

  Result<std::string> result() && {
    if (!err_.ok()) return err_;
    if (!w_.error().ok()) return w_.error();
    return std::move(w_).Take();
  }

 private:
  void optionalString(std::string_view key, const std::string& s) {
    if (s.empty()) return;
    w_.Key(key);
    w_.String(s);
  }

  void number(double d) {
    if (forLog_ && !std::isfinite(d)) {
      w_.Null();
    } else {
      w_.Double(d);
    }
  }

  void optionalNumber(std::string_view key, const std::optional<double>& d) {
    w_.Key(key);
    if (d) {
      number(*d);
    } else {
      w_.Null();
    }
  }

  // Kinds without members.
  template <typename T>
  requires std::is_empty_v<T>
  void data(const T&) {
    w_.BeginObject();
    w_.EndObject();
  }

  void data(const OfferData& d) {
    w_.BeginObject();
    offerOrAnswer(d);
    if (!d.ControlType.empty()) {
      w_.Key("control_type");
      w_.String(d.ControlType.String());
    }
    w_.EndObject();
  }

  void data(const AnswerData& d) {
    w_.BeginObject();
    offerOrAnswer(d);
    w_.EndObject();
  }

  template <typename T>
  void offerOrAnswer(const T& d) {
    w_.Key("ufrag");
    w_.String(d.Ufrag);
    if (!forLog_) {
      w_.Key("pwd");
      w_.String(d.Password);
    }
    w_.Key("cert_hash");
    w_.String(d.CertHash);
    w_.Key("cid");
    w_.Uint(d.CID);
    w_.Key("candidates");
    if (!d.Candidates) {
      w_.Null();
      return;
    }
    w_.BeginArray();
    for (const Candidate& c : *d.Candidates) {
      w_.BeginObject();
      w_.Key("addr");
      w_.String(c.IP);
      w_.Key("port");
      w_.Uint(c.Port);
      w_.Key("short_ttl");
      w_.Bool(c.ShortTTL);
      w_.EndObject();
    }
    w_.EndArray();
  }

  template <typename T>
  requires std::is_same_v<T, CloseData> || std::is_same_v<T, ServerErrorData>
  void data(const T& d) {
    w_.BeginObject();
    w_.Key("code");
    w_.String(d.Code);
    w_.Key("message");
    w_.String(d.Message);
    w_.EndObject();
  }

  void data(const RelayStatsData& d) {
    w_.BeginObject();
    w_.Key("active_connections");
    w_.Int(d.ActiveConnectionsCount);
    optionalNumber("cpu_busy_percent", d.CPUBusyPercent);
    w_.Key("client_bits_per_second");
    w_.Int(d.ClientBitsPerSecond);
    optionalNumber("disk_used_percent", d.DiskUsedPercent);
    w_.Key("host_bits_per_second");
    w_.Int(d.HostBitsPerSecond);
    optionalNumber("memory_percent", d.MemoryPercent);
    w_.Key("uptime_seconds");
    w_.Int(d.UptimeSeconds);
    w_.Key("version");
    w_.String(d.Version);
    w_.EndObject();
  }

  // A metadata value. Object members come out in ascending byte order of
  // their names, which is the order nlohmann::json keeps them in.
  void any(const nlohmann::json& j) {
    using T = nlohmann::json::value_t;
    switch (j.type()) {
      case T::null:
        w_.Null();
        return;
      case T::boolean:
        w_.Bool(j.get<bool>());
        return;
      case T::number_integer:
        w_.Int(j.get<nlohmann::json::number_integer_t>());
        return;
      case T::number_unsigned:
        w_.Uint(j.get<nlohmann::json::number_unsigned_t>());
        return;
      case T::number_float:
        number(j.get<nlohmann::json::number_float_t>());
        return;
      case T::string:
        w_.String(j.get_ref<const nlohmann::json::string_t&>());
        return;
      case T::array:
        w_.BeginArray();
        for (const nlohmann::json& e : j) any(e);
        w_.EndArray();
        return;
      case T::object:
        w_.BeginObject();
        for (const auto& [key, value] : j.items()) {
          w_.Key(key);
          any(value);
        }
        w_.EndObject();
        return;
      case T::binary:
      case T::discarded:
        break;
    }
    w_.Null();
    if (err_.ok() && !forLog_) err_ = Error::New("unsupported value in metadata");
  }

  const bool forLog_;
  JsonWriter w_;
  Error err_;
};

// ---------------------------------------------------------------------------
// Reading

// Where a value goes, for error texts: "OfferData" and "cid". Only names of
// our own make it into an error, never the input.
struct Where {
  std::string_view kind;
  std::string_view member;
};

Error typeError(const Value& got, Where where, std::string_view want) {
  std::string msg = "cannot read ";
  msg.append(json::TypeName(got)).append(" into ").append(where.kind);
  if (!where.member.empty()) msg.append(".").append(where.member);
  msg.append(" (").append(want).append(")");
  return Error::New(std::move(msg));
}

// Names match when they differ only in letter case. Field names are lower
// case ASCII; besides the ASCII capitals, Unicode case folding maps two more
// letters onto them: the long s (U+017F) onto s and the Kelvin sign (U+212A)
// onto k ("disk_used_percent").
bool equalFold(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (const char c : name) {
    if (i >= key.size()) return false;
    const char k = key[i];
    if (k == c || (k >= 'A' && k <= 'Z' && k - 'A' + 'a' == c)) {
      ++i;
      continue;
    }
    const Rune r = DecodeRune(key.substr(i));
    if ((r.cp == 0x17F && c == 's') || (r.cp == 0x212A && c == 'k')) {
      i += r.size;
      continue;
    }
    return false;
  }
  return i == key.size();
}

// The field that a member fills: an exact match first, otherwise one that
// differs only in case; -1 for none.
template <size_t N>
int fieldIndex(std::string_view key, const std::string_view (&names)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (key == names[i]) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (equalFold(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

// Reads an object member by member into fields: apply(index, value) for each
// member that names one of names, in input order, so a later duplicate
// overwrites an earlier one. null reads as nothing.
template <size_t N, typename F>
Error readObject(const Value& v, std::string_view kind, const std::string_view (&names)[N],
                 F&& apply) {
  if (v.IsNull()) return {};
  const auto* obj = std::get_if<Value::Object>(&v.v);
  if (obj == nullptr) return typeError(v, {kind, ""}, "object");
  for (const json::Member& m : *obj) {
    const int i = fieldIndex(m.key, names);
    if (i < 0) continue;
    if (Error err = apply(i, m.value, Where{kind, names[i]})) return err;
  }
  return {};
}

// Scalars: null leaves the field as it is.
Error readString(const Value& v, std::string& out, Where where) {
  if (v.IsNull()) return {};
  if (const auto* s = std::get_if<std::string>(&v.v)) {
    out = *s;
    return {};
  }
  return typeError(v, where, "string");
}

Error readBool(const Value& v, bool& out, Where where) {
  if (v.IsNull()) return {};
  if (const auto* b = std::get_if<bool>(&v.v)) {
    out = *b;
    return {};
  }
  return typeError(v, where, "boolean");
}

// A whole number without fraction or exponent, from 0 to the type's maximum.
template <typename T>
Error readUnsigned(const Value& v, T& out, Where where, std::string_view want) {
  if (v.IsNull()) return {};
  if (const auto* u = std::get_if<uint64_t>(&v.v); u && *u <= std::numeric_limits<T>::max()) {
    out = static_cast<T>(*u);
    return {};
  }
  return typeError(v, where, want);
}

Error readInt64(const Value& v, int64_t& out, Where where) {
  if (v.IsNull()) return {};
  if (const auto* i = std::get_if<int64_t>(&v.v)) {
    out = *i;
    return {};
  }
  if (const auto* u = std::get_if<uint64_t>(&v.v);
      u && *u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(*u);
    return {};
  }
  return typeError(v, where, "whole number in signed 64 bits");
}

// Any number within the range of a double.
std::optional<double> finiteNumber(const Value& v) {
  if (const auto* d = std::get_if<double>(&v.v)) {
    if (std::isfinite(*d)) return *d;
  } else if (const auto* i = std::get_if<int64_t>(&v.v)) {
    return static_cast<double>(*i);
  } else if (const auto* u = std::get_if<uint64_t>(&v.v)) {
    return static_cast<double>(*u);
  }
  return std::nullopt;
}

// null makes the percentage absent.
Error readPercent(const Value& v, std::optional<double>& out, Where where) {
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  if (std::optional<double> d = finiteNumber(v)) {
    out = d;
    return {};
  }
  return typeError(v, where, "number or null");
}

constexpr std::string_view kCandidateNames[] = {"addr", "port", "short_ttl"};

Error readCandidate(const Value& v, Candidate& c) {
  return readObject(v, "Candidate", kCandidateNames, [&](int i, const Value& m, Where w) {
    switch (i) {
      case 0:
        return readString(m, c.IP, w);
      case 1:
        return readUnsigned(m, c.Port, w, "whole number from 0 to 65535");
      default:
        return readBool(m, c.ShortTTL, w);
    }
  });
}

// null makes the list absent; a null entry reads as an empty candidate.
Error readCandidates(const Value& v, Candidates& out, Where where) {
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  const auto* arr = std::get_if<Value::Array>(&v.v);
  if (arr == nullptr) return typeError(v, where, "array of candidates");
  std::vector<Candidate> list(arr->size());
  for (size_t i = 0; i < arr->size(); ++i) {
    if (Error err = readCandidate((*arr)[i], list[i])) return err;
  }
  out = std::move(list);
  return {};
}

template <typename T>
constexpr std::string_view kKindName = "";
template <>
constexpr std::string_view kKindName<SyncData> = "SyncData";
template <>
constexpr std::string_view kKindName<OfferData> = "OfferData";
template <>
constexpr std::string_view kKindName<ReadyData> = "ReadyData";
template <>
constexpr std::string_view kKindName<CloseData> = "CloseData";
template <>
constexpr std::string_view kKindName<ServerErrorData> = "ServerErrorData";
template <>
constexpr std::string_view kKindName<AnswerData> = "AnswerData";
template <>
constexpr std::string_view kKindName<DeclineData> = "DeclineData";
template <>
constexpr std::string_view kKindName<WithdrawData> = "WithdrawData";
template <>
constexpr std::string_view kKindName<RelayStatsData> = "RelayStatsData";
template <>
constexpr std::string_view kKindName<HostRefreshData> = "HostRefreshData";
template <>
constexpr std::string_view kKindName<AdminMachineRefreshData> = "AdminMachineRefreshData";
template <>
constexpr std::string_view kKindName<MachineAccessInviteRefreshData> =
    "MachineAccessInviteRefreshData";

// Kinds without members take an object, whatever it holds, or null.
template <typename T>
requires std::is_empty_v<T> Error readData(const Value& v, T&) {
  if (v.IsNull() || std::holds_alternative<Value::Object>(v.v)) return {};
  return typeError(v, {kKindName<T>, ""}, "object or null");
}

constexpr std::string_view kOfferNames[] = {"ufrag", "pwd",        "cert_hash",
                                            "cid",   "candidates", "control_type"};

// The members that offers and answers share, by their index in kOfferNames.
template <typename T>
Error readOfferOrAnswerMember(int i, const Value& m, Where w, T& d) {
  switch (i) {
    case 0:
      return readString(m, d.Ufrag, w);
    case 1:
      return readString(m, d.Password, w);
    case 2:
      return readString(m, d.CertHash, w);
    case 3:
      return readUnsigned(m, d.CID, w, "whole number from 0 to 4294967295");
    default:
      return readCandidates(m, d.Candidates, w);
  }
}

Error readData(const Value& v, OfferData& d) {
  return readObject(v, kKindName<OfferData>, kOfferNames, [&](int i, const Value& m, Where w) {
    if (i != 5) return readOfferOrAnswerMember(i, m, w, d);
    std::string text = d.ControlType.String();
    if (Error err = readString(m, text, w)) return err;
    d.ControlType = events::ControlType(std::move(text));
    return Error();
  });
}

constexpr std::string_view kAnswerNames[] = {"ufrag", "pwd", "cert_hash", "cid", "candidates"};

Error readData(const Value& v, AnswerData& d) {
  return readObject(v, kKindName<AnswerData>, kAnswerNames, [&](int i, const Value& m, Where w) {
    return readOfferOrAnswerMember(i, m, w, d);
  });
}

constexpr std::string_view kCodeMessageNames[] = {"code", "message"};

template <typename T>
requires std::is_same_v<T, CloseData> || std::is_same_v<T, ServerErrorData> Error
readData(const Value& v, T& d) {
  return readObject(v, kKindName<T>, kCodeMessageNames, [&](int i, const Value& m, Where w) {
    return readString(m, i == 0 ? d.Code : d.Message, w);
  });
}

constexpr std::string_view kRelayStatsNames[] = {
    "active_connections",   "cpu_busy_percent", "client_bits_per_second", "disk_used_percent",
    "host_bits_per_second", "memory_percent",   "uptime_seconds",         "version"};

Error readData(const Value& v, RelayStatsData& d) {
  return readObject(v, kKindName<RelayStatsData>, kRelayStatsNames,
                    [&](int i, const Value& m, Where w) {
                      switch (i) {
                        case 0:
                          return readInt64(m, d.ActiveConnectionsCount, w);
                        case 1:
                          return readPercent(m, d.CPUBusyPercent, w);
                        case 2:
                          return readInt64(m, d.ClientBitsPerSecond, w);
                        case 3:
                          return readPercent(m, d.DiskUsedPercent, w);
                        case 4:
                          return readInt64(m, d.HostBitsPerSecond, w);
                        case 5:
                          return readPercent(m, d.MemoryPercent, w);
                        case 6:
                          return readInt64(m, d.UptimeSeconds, w);
                        default:
                          return readString(m, d.Version, w);
                      }
                    });
}

// The action table: each data kind's action and how to read its data.
struct Kind {
  std::string_view action;
  Error (*read)(const Value& v, MessageData& out);
};

template <typename T>
Error readKind(const Value& v, MessageData& out) {
  T d;
  if (Error err = readData(v, d)) return err;
  out = std::move(d);
  return {};
}

template <size_t... I>
constexpr auto makeKinds(std::index_sequence<I...>) {
  return std::array<Kind, sizeof...(I)>{
      Kind{std::variant_alternative_t<I, MessageData>::kAction,
           &readKind<std::variant_alternative_t<I, MessageData>>}...};
}

constexpr auto kKinds = makeKinds(std::make_index_sequence<std::variant_size_v<MessageData>>());

const Kind* findKind(std::string_view action) {
  for (const Kind& k : kKinds) {
    if (k.action == action) return &k;
  }
  return nullptr;
}

// A metadata value as nlohmann::json; a later duplicate member wins.
nlohmann::json toJSON(const Value& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Value::Array>) {
          nlohmann::json arr = nlohmann::json::array();
          for (const Value& e : x) arr.push_back(toJSON(e));
          return arr;
        } else if constexpr (std::is_same_v<T, Value::Object>) {
          nlohmann::json obj = nlohmann::json::object();
          for (const json::Member& m : x) obj[m.key] = toJSON(m.value);
          return obj;
        } else {
          return nlohmann::json(x);
        }
      },
      v.v);
}

constexpr std::string_view kEnvelopeNames[] = {"action",     "ts",       "to",  "from",
                                               "attempt_id", "metadata", "data"};

}  // namespace

Result<std::string> Message::MarshalJSON() const {
  MessageWriter w(/*forLog=*/false);
  w.write(*this);
  return std::move(w).result();
}

std::string Message::LogString() const {
  MessageWriter w(/*forLog=*/true);
  w.write(*this);
  Result<std::string> text = std::move(w).result();
  return text.ok() ? std::move(*text) : std::string();
}

Error Message::UnmarshalJSON(std::string_view text) {
  Result<Value> parsed = json::Parse(text);
  if (!parsed.ok()) return parsed.error();

  // The envelope; "data" is kept aside until the action is known. Missing
  // and null members leave their fields at zero.
  Message m;
  const Value* data = nullptr;
  Error err = readObject(*parsed, "Message", kEnvelopeNames, [&](int i, const Value& v, Where w) {
    switch (i) {
      case 0:
        return readString(v, m.Action, w);
      case 1: {
        if (v.IsNull()) return Error();
        const auto* s = std::get_if<std::string>(&v.v);
        if (s == nullptr) return typeError(v, w, "RFC 3339 date-time");
        Result<WallTime> t = parseTimestamp(*s);
        if (!t.ok()) return t.error();
        m.Timestamp = *t;
        return Error();
      }
      case 2:
        return readString(v, m.To, w);
      case 3:
        return readString(v, m.From, w);
      case 4:
        return readString(v, m.AttemptID, w);
      case 5: {
        if (v.IsNull()) {
          m.Metadata.clear();
          return Error();
        }
        const auto* obj = std::get_if<Value::Object>(&v.v);
        if (obj == nullptr) return typeError(v, w, "object or null");
        ws::Metadata md;
        for (const json::Member& member : *obj) md[member.key] = toJSON(member.value);
        m.Metadata = std::move(md);
        return Error();
      }
      default:
        data = &v;
        return Error();
    }
  });
  if (err) return err;

  // The action names the kind of message, never its content, so it may
  // stand in the error (the log quotes it).
  const Kind* kind = findKind(m.Action);
  if (kind == nullptr) return Error::WithCause("unknown action: " + m.Action, ErrUnknownAction);
  // Every message carries "data", also for kinds without members.
  if (data == nullptr) return Error::New("unexpected end of JSON input");
  MessageData d;
  if (Error err = kind->read(*data, d)) return err;
  m.Data = std::move(d);
  *this = std::move(m);
  return {};
}

}  // namespace velto::ws
