// The control connection: one WebSocket to the backend, kept open in the
// background once Connect is called — dialled and re-dialled with randomised
// back-off, kept alive with pings and a pong deadline — with a bounded event
// queue for its owner and a bounded outbox for outgoing messages.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "net/url.h"
#include "sync/queue.h"
#include "sync/signal.h"
#include "ws/event.h"
#include "ws/goodws/goodws.h"
#include "ws/message.h"

namespace velto::sync {
class Context;
}  // namespace velto::sync

namespace velto::ws {

// The backend refused the relay key: the upgrade was answered with HTTP 403.
// Delivered as ErrorEvent{ErrUnauthorized}, this very value (compare with ==).
extern const Error ErrUnauthorized;  // "unauthorized"
// No pong came for more than three ping intervals.
extern const Error ErrPongTimeout;  // "websocket: pong timeout"
// Connect named another scheme, host or path while a session runs.
extern const Error
    ErrDifferentServer;  // "tried to connect to different server while already connected"

// Capacity of the event queue and of the outbox.
inline constexpr size_t kEventQueueSize = 100;
inline constexpr size_t kOutboxSize = 100;
// Time-out of one dial with its opening handshake.
inline constexpr Duration kDialTimeout = seconds(10);

// Timing settings, fixed at New. The defaults are the relay's; tests shrink
// them.
struct Config {
  // A ping goes out every interval; a connection without a pong for more than
  // three intervals is given up.
  Duration pingInterval = seconds(10);
  // Base of both back-offs: the first delay lies in [base/2, base).
  Duration backoffInterval = seconds(1);
  // A connection that lived at least this long counts as stable: the next
  // attempt after it is immediate and the short-connection back-off restarts.
  Duration stableAfter = seconds(10);
};

class WebSocket;

// A disconnected control connection with empty queues.
std::unique_ptr<WebSocket> New();
std::unique_ptr<WebSocket> New(const Config& config);

// Threads: every public method may be called from any thread. Connect, Send
// and PollEvents never wait on the network; Disconnect waits for the
// background tasks to end. Per session there is one manager task (dialling,
// back-off, and the pump of the open connection) and per connection one
// reader task; both are joined before Disconnect returns.
//
// Destroying a WebSocket disconnects it first (as Disconnect(false)), so it
// may be dropped at any time; no task outlives it.
class WebSocket {
 public:
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Starts connecting in the background and returns at once. The query of
  // url gets "subscriptions" (joined with ",") and "token", replacing values
  // it had; the upgrade request carries "Authorization: Bearer <token>".
  //
  // Errors: the URL parser's error for a URL that does not parse (nothing
  // changes); ErrDifferentServer when a session runs for another scheme,
  // host or path. While a session runs for the same scheme, host and path,
  // the call does nothing: a new token or query takes effect only after the
  // session has ended.
  Error Connect(std::string_view url, std::string_view token,
                const std::vector<std::string>& subscriptions);

  // Ends the running session, if any, and returns once its tasks have ended:
  // an open connection gets a close frame with code 1000 (this takes up to
  // about two seconds when the server does not answer), a pending dial is
  // abandoned within about a second. With reconnect true a new session then
  // starts with the same URL and headers.
  void Disconnect(bool reconnect);

  // Queues message for writing by the current or next connection; never
  // blocks. When the outbox is full the message is dropped with a warning.
  // Nothing of the message is filled in here.
  void Send(Message message);

  // The oldest event, if any; never blocks. While nobody polls, a full queue
  // holds the connection's pump back (it does not drop events) until the
  // session is cancelled.
  std::optional<Event> PollEvents();

  // "disconnected", "connecting" or "connected".
  std::string_view Status() const;
  bool IsConnected() const;
  bool IsConnecting() const;
  bool IsDisconnected() const;
  // The host part (host[:port]) of the URL given to the last successful
  // Connect; empty before that.
  std::string GetHost() const;
  // Raised while a connection is up; a fresh, unraised signal replaces it
  // whenever the status leaves "connected".
  std::shared_ptr<const sync::Signal> OnConnect() const;

 private:
  enum class status { kDisconnected, kConnecting, kConnected };
  struct session;
  struct frame;
  struct connection;

  explicit WebSocket(const Config& config);
  friend std::unique_ptr<WebSocket> New(const Config& config);

  // Begins a session: the manager task started and status "connecting".
  // Fails, changing nothing, only when no thread can be started.
  Error startLocked(net::URL url, goodws::Header headers);
  // The manager task of one session.
  void socket(std::shared_ptr<sync::Context> ctx, std::shared_ptr<session> s, net::URL url,
              goodws::Header headers, Config config);
  // Runs one established connection until it ends; returns after its reader
  // has ended and its transport is closed.
  void serve(const std::shared_ptr<sync::Context>& ctx, std::unique_ptr<goodws::WebSocket> conn,
             const std::string& host, Duration pingInterval);
  // The event loop of one connection, on the manager task.
  void pump(const sync::Context& ctx, connection& c, Duration pingInterval);
  void setStatus(status s);
  // Puts e on the event queue, waiting for room until ctx is cancelled.
  void pushEvent(const sync::Context& ctx, Event e);
  // Joins the manager tasks of sessions that ended by themselves.
  void reapFinished();

  sync::Queue<Event> events_{kEventQueueSize};  // thread-safe
  sync::Queue<Message> outbox_{kOutboxSize};    // thread-safe
  mutable std::mutex mu_;
  const Config config_;                      // static after construction
  status status_ = status::kDisconnected;    // guarded by mu_
  std::optional<net::URL> url_;              // guarded by mu_: kept for a restart
  goodws::Header headers_;                   // guarded by mu_: kept for a restart
  std::shared_ptr<session> session_;         // guarded by mu_: the running session, or null
  std::shared_ptr<sync::Signal> onConnect_;  // guarded by mu_
  // guarded by mu_: sessions whose manager task has finished its work but
  // has not been joined yet.
  std::vector<std::shared_ptr<session>> finished_;
};

}  // namespace velto::ws
