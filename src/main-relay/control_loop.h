// The control event loop: the main thread's work after start-up. It applies
// the backend's connection-attempt messages to the attempt store, schedules a
// new connection after the backend rejected the relay key, and returns when
// SIGINT or SIGTERM arrives.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "main-relay/state/attempt_store.h"
#include "sync/queue.h"
#include "ws/event.h"
#include "ws/message.h"
#include "ws/websocket.h"

namespace velto::relay {

// What the relay's loops need of the control connection. The production
// implementation forwards to ws::WebSocket; tests substitute a fake.
class ControlChannel {
 public:
  virtual ~ControlChannel() = default;
  virtual Error Connect(const std::string& url, const std::string& token,
                        const std::vector<std::string>& subscriptions) = 0;
  virtual void Disconnect(bool reconnect) = 0;
  // Never blocks.
  virtual void Send(ws::Message message) = 0;
  // Never blocks.
  virtual std::optional<ws::Event> PollEvents() = 0;
};

// The relay's control connection as a ControlChannel.
class WebSocketChannel final : public ControlChannel {
 public:
  explicit WebSocketChannel(ws::WebSocket& ws) : ws_(ws) {}
  Error Connect(const std::string& url, const std::string& token,
                const std::vector<std::string>& subscriptions) override;
  void Disconnect(bool reconnect) override;
  void Send(ws::Message message) override;
  std::optional<ws::Event> PollEvents() override;

 private:
  ws::WebSocket& ws_;  // not owned; outlives the channel
};

struct ControlLoopOptions {
  // Sleep of an idle turn (no event waiting).
  Duration idleSleep = milliseconds(10);
  // Rejection back-off: the first delay after a rejected key, doubled after
  // each further rejection up to the cap, and reset by a connection.
  Duration rejectBackoff = seconds(60);
  Duration rejectBackoffMax = seconds(900);
  const Clock* clock = &RealClock();
};

// Applies one control message to the store: offers and answers record their
// CID half, withdrawals and declines remove the attempt; every other kind is
// ignored silently.
void handleMessage(state::AttemptStore& store, const ws::Message& message);

// Runs until a signal is on signals, then logs "shutting down", disconnects
// the control connection and returns. Main thread only.
void websocketLoop(state::AttemptStore& store, ControlChannel& control, const std::string& wsHost,
                   const std::string& key, sync::Queue<int>& signals,
                   const ControlLoopOptions& options = {});

}  // namespace velto::relay
