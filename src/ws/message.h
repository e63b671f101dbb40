// Message: one JSON control message exchanged with the backend over the
// control connection, its data kinds, and how it is written and read.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "events/control_type.h"

namespace velto::ws {

// The kind of a message ("offer", "relay_stats", ...); it selects the data
// kind. Each data kind names its action as kAction.
using Action = std::string;

// "unknown action": UnmarshalJSON's error for an action outside the closed
// set of data kinds, empty and missing actions included. Test for it with
// err.Is(ErrUnknownAction).
extern const Error ErrUnknownAction;

struct SyncData {
  static constexpr std::string_view kAction = "sync";
  friend bool operator==(const SyncData&, const SyncData&) = default;
};

struct Candidate {
  std::string IP{};       // "addr", in text form
  uint16_t Port = 0;      // "port"
  bool ShortTTL = false;  // "short_ttl", carried for the peers
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// An absent list (written as null) differs from an empty one (written as []).
using Candidates = std::optional<std::vector<Candidate>>;

struct OfferData {
  static constexpr std::string_view kAction = "offer";
  std::string Ufrag{};          // "ufrag"
  std::string Password{};       // "pwd"; never logged
  std::string CertHash{};       // "cert_hash"
  uint32_t CID = 0;             // "cid": the client's half, the high 32 bits of the CID
  ws::Candidates Candidates{};  // "candidates"
  // "control_type", left out of the JSON when empty.
  events::ControlType ControlType{};
  friend bool operator==(const OfferData&, const OfferData&) = default;
};

struct ReadyData {
  static constexpr std::string_view kAction = "ready";
  friend bool operator==(const ReadyData&, const ReadyData&) = default;
};

struct CloseData {
  static constexpr std::string_view kAction = "close";
  std::string Code{};     // "code"
  std::string Message{};  // "message"
  friend bool operator==(const CloseData&, const CloseData&) = default;
};

// Data of "error".
struct ServerErrorData {
  static constexpr std::string_view kAction = "error";
  std::string Code{};     // "code"
  std::string Message{};  // "message"
  friend bool operator==(const ServerErrorData&, const ServerErrorData&) = default;
};

struct AnswerData {
  static constexpr std::string_view kAction = "answer";
  std::string Ufrag{};          // "ufrag"
  std::string Password{};       // "pwd"; never logged
  std::string CertHash{};       // "cert_hash"
  uint32_t CID = 0;             // "cid": the host's half, the low 32 bits of the CID
  ws::Candidates Candidates{};  // "candidates"
  friend bool operator==(const AnswerData&, const AnswerData&) = default;
};

struct DeclineData {
  static constexpr std::string_view kAction = "decline";
  friend bool operator==(const DeclineData&, const DeclineData&) = default;
};

struct WithdrawData {
  static constexpr std::string_view kAction = "withdraw";
  friend bool operator==(const WithdrawData&, const WithdrawData&) = default;
};

struct RelayStatsData {
  static constexpr std::string_view kAction = "relay_stats";
  int64_t ActiveConnectionsCount = 0;       // "active_connections"
  std::optional<double> CPUBusyPercent{};   // "cpu_busy_percent"; null when the reading failed
  int64_t ClientBitsPerSecond = 0;          // "client_bits_per_second"
  std::optional<double> DiskUsedPercent{};  // "disk_used_percent"; null when the reading failed
  int64_t HostBitsPerSecond = 0;            // "host_bits_per_second"
  std::optional<double> MemoryPercent{};    // "memory_percent"; null when the reading failed
  int64_t UptimeSeconds = 0;                // "uptime_seconds"
  std::string Version{};                    // "version"
  friend bool operator==(const RelayStatsData&, const RelayStatsData&) = default;
};

struct HostRefreshData {
  static constexpr std::string_view kAction = "host_refresh";
  friend bool operator==(const HostRefreshData&, const HostRefreshData&) = default;
};

struct AdminMachineRefreshData {
  static constexpr std::string_view kAction = "admin_machine_refresh";
  friend bool operator==(const AdminMachineRefreshData&, const AdminMachineRefreshData&) = default;
};

struct MachineAccessInviteRefreshData {
  static constexpr std::string_view kAction = "machine_access_invite_refresh";
  friend bool operator==(const MachineAccessInviteRefreshData&,
                         const MachineAccessInviteRefreshData&) = default;
};

// The closed set of data kinds; each belongs to exactly one action.
using MessageData =
    std::variant<SyncData, OfferData, ReadyData, CloseData, ServerErrorData, AnswerData,
                 DeclineData, WithdrawData, RelayStatsData, HostRefreshData,
                 AdminMachineRefreshData, MachineAccessInviteRefreshData>;

// Free-form annotations; the relay never reads or sets them.
using Metadata = std::map<std::string, nlohmann::json>;

// A plain record; copy and compare it freely.
struct Message {
  ws::Action Action{};  // "action"
  // "ts": when the sender made the message. The zero WallTime stands for
  // "no time" and is written as 0001-01-01T00:00:00Z; the zone offset of a
  // received time is not kept.
  WallTime Timestamp{};
  std::string To{};         // "to"; written only when not empty
  std::string From{};       // "from"; written only when not empty
  std::string AttemptID{};  // "attempt_id"; written only when not empty
  ws::Metadata Metadata{};  // "metadata"; written only when not empty
  // "data": the kind that goes with Action, or none (written as null). A
  // message read by UnmarshalJSON always has it.
  std::optional<MessageData> Data{};

  // The JSON text of the message: members "action", "ts", "to", "from",
  // "attempt_id", "metadata", "data" in that order, without white space.
  // Fails only for a NaN or an infinite double, and then nothing is written.
  Result<std::string> MarshalJSON() const;

  // Reads one JSON text into this message, replacing all of it; on failure
  // the message is left as it was. An action outside the data kinds gives
  // ErrUnknownAction, whatever "data" holds; a known action without a "data"
  // member gives "unexpected end of JSON input". Error texts never quote the
  // input (an offer's "pwd" must not reach a log line through them).
  Error UnmarshalJSON(std::string_view text);

  // The message for a log line: written like MarshalJSON, but without the
  // "pwd" members of offers and answers, and with null for a double that
  // cannot be written. Never fails.
  std::string LogString() const;

  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace velto::ws
