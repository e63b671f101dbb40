/*
 * Runs the relay's control loop on the main thread. Each turn checks the signal queue, makes any
 * reconnect that is due, and polls one event from the control channel. Backend messages go to
 * handleMessage, which turns offers, answers, withdrawals and declines into AttemptStore calls. An
 * unauthorized error schedules a reconnect after a back-off that doubles up to a cap, and a
 * connect event resets that back-off. WebSocketChannel only forwards to the ws::WebSocket it
 * references, so that tests can drive the loop through a fake ControlChannel.
 */
#include "main-relay/control_loop.h"

#include <algorithm>
#include <thread>
#include <type_traits>

#include "base/log.h"

namespace velto::relay {

namespace {

// Logs one half of an attempt, either an offer or an answer. Data must have a CID and a Candidates
// that tests as absent or present; an absent one is logged as 0 candidates.
template <typename Data>
void logAttemptHalf(std::string_view msg, const ws::Message& m, const Data& d) {
  size_t candidates = d.Candidates ? d.Candidates->size() : 0;
  log::Info(
      msg,
      {{"attempt_id", m.AttemptID}, {"from", m.From}, {"cid", d.CID}, {"candidates", candidates}});
}

}  // namespace

Error WebSocketChannel::Connect(const std::string& url, const std::string& token,
                                const std::vector<std::string>& subscriptions) {
  return ws_.Connect(url, token, subscriptions);
}

void WebSocketChannel::Disconnect(bool reconnect) { ws_.Disconnect(reconnect); }

void WebSocketChannel::Send(ws::Message message) { ws_.Send(std::move(message)); }

std::optional<ws::Event> WebSocketChannel::PollEvents() { return ws_.PollEvents(); }

void handleMessage(state::AttemptStore& store, const ws::Message& message) {
  // A message without data has nothing to apply, so it is dropped before any logging.
  if (!message.Data) return;
  const ws::MessageData& data = *message.Data;
  if (const auto* offer = std::get_if<ws::OfferData>(&data)) {
    logAttemptHalf("received offer", message, *offer);
    store.RecordOffer(message.AttemptID, offer->CID);
  } else if (const auto* answer = std::get_if<ws::AnswerData>(&data)) {
    logAttemptHalf("received answer", message, *answer);
    store.RecordAnswer(message.AttemptID, answer->CID);
  } else if (std::holds_alternative<ws::WithdrawData>(data)) {
    log::Info("received withdraw", {{"attempt_id", message.AttemptID}});
    // Withdraw and decline are handled alike: either one removes the whole attempt from the store.
    store.Remove(message.AttemptID);
  } else if (std::holds_alternative<ws::DeclineData>(data)) {
    log::Info("received decline", {{"attempt_id", message.AttemptID}});
    store.Remove(message.AttemptID);
  }
}

void websocketLoop(state::AttemptStore& store, ControlChannel& control, const std::string& wsHost,
                   const std::string& key, sync::Queue<int>& signals,
                   const ControlLoopOptions& options) {
  const Clock& clock = *options.clock;
  // The delay for the next rejection. It doubles after each rejection and returns to rejectBackoff
  // when a connection succeeds.
  Duration backoff = options.rejectBackoff;
  // Set only by a rejected key. While it is set, the loop reconnects once the clock passes it.
  std::optional<MonoTime> reconnectAt;

  // Shutdown is noticed only at the start of a turn, so it can wait for one idle sleep, one
  // reconnect call or one event's handling.
  while (!signals.TryTake()) {
    // reconnectAt is cleared whether Connect fails or not. A failure is only logged, and only a
    // later rejection schedules another attempt.
    if (reconnectAt && clock.Now() > *reconnectAt) {
      if (Error err = control.Connect(wsHost, key, {})) {
        log::Error("failed to reconnect to websocket", {{"error", err}});
      }
      reconnectAt.reset();
    }

    std::optional<ws::Event> event = control.PollEvents();
    if (!event) {
      // The loop sleeps only when nothing is waiting, so a burst of events drains without delay.
      std::this_thread::sleep_for(options.idleSleep);
      continue;
    }
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, ws::ConnectEvent>) {
            log::Debug("connected to websocket");
            // A successful connection ends a run of rejections, so the next rejection starts again
            // from the first delay.
            backoff = options.rejectBackoff;
          } else if constexpr (std::is_same_v<T, ws::DisconnectEvent>) {
            log::Debug("disconnected from websocket");
          } else if constexpr (std::is_same_v<T, ws::ErrorEvent>) {
            // Only the unauthorized error itself means a rejected key; an
            // error that merely wraps it is an ordinary failure.
            if (e.Error == ws::ErrUnauthorized) {
              log::Error(
                  "relay key rejected by the backend; if this persists, regenerate the key in the "
                  "admin panel and re-run install.sh --key=<new key>",
                  {{"retry_in", backoff}});
              // The delay used here is the one logged as retry_in, taken before doubling. With the
              // defaults, successive rejections wait 60, 120, 240, 480, then 900 s each time
              // (480·2 = 960 is capped to 900).
              reconnectAt = clock.Now() + backoff;
              backoff = std::min(backoff * 2, options.rejectBackoffMax);
            } else {
              log::Error("websocket error", {{"error", e.Error}});
            }
          } else if constexpr (std::is_same_v<T, ws::MessageEvent>) {
            handleMessage(store, e.Message);
          }
        },
        *event);
  }

  log::Info("shutting down");
  control.Disconnect(false);
}

}  // namespace velto::relay
