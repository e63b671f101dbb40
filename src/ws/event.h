// Event: what the control connection reports to its owner through its event
// queue — a connection came up or went down, an error, or a received message.
#pragma once

#include <iterator>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "ws/message.h"

namespace velto::ws {

// A connection to the backend has come up.
struct ConnectEvent {};

// A connection that was up has ended.
struct DisconnectEvent {};

// The backend refused the relay key (Error is ErrUnauthorized itself), or an
// outgoing message could not be encoded or written (Error says why).
struct ErrorEvent {
  velto::Error Error;
};

// A text message was received and read.
struct MessageEvent {
  ws::Message Message;
};

// The closed set of event kinds; tell them apart with std::get_if or
// std::visit.
using Event = std::variant<ConnectEvent, DisconnectEvent, ErrorEvent, MessageEvent>;

// The kind's name qualified by its package: "ws.ConnectEvent",
// "ws.DisconnectEvent", "ws.ErrorEvent" or "ws.MessageEvent".
constexpr std::string_view EventName(const Event& e) {
  constexpr std::string_view kNames[] = {"ws.ConnectEvent", "ws.DisconnectEvent", "ws.ErrorEvent",
                                         "ws.MessageEvent"};
  static_assert(std::size(kNames) == std::variant_size_v<Event>);
  return kNames[e.index()];
}

}  // namespace velto::ws
