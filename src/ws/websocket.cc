#include "ws/websocket.h"

#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "net/stream.h"
#include "sync/context.h"
#include "sync/select.h"
#include "sync/timer.h"
#include "ws/backoff/backoff.h"

namespace velto::ws {

const Error ErrUnauthorized = Error::New("unauthorized");
const Error ErrPongTimeout = Error::New("websocket: pong timeout");
const Error ErrDifferentServer =
    Error::New("tried to connect to different server while already connected");

// One run of the manager task, from start to the raising of done.
struct WebSocket::session {
  const std::shared_ptr<sync::Context> ctx;  // cancelling it ends the session
  sync::Signal done;                         // raised when the manager task has finished
  std::thread task;                          // written once by startLocked under mu_

  explicit session(std::shared_ptr<sync::Context> c) : ctx(std::move(c)) {}

  // Safe from several threads, and again after the first join.
  void join() {
    std::lock_guard lock(joinMu);
    if (task.joinable()) task.join();
  }

 private:
  std::mutex joinMu;
};

// What the reader task hands to the pump: a text message, or the payload of
// a ping from the server.
struct WebSocket::frame {
  std::string payload;
  bool ping = false;
};

// The hand-over points between one connection's reader task and its pump.
struct WebSocket::connection {
  explicit connection(goodws::WebSocket& c) : conn(c) {}

  goodws::WebSocket& conn;
  // No buffer: the reader waits until the pump takes each frame, so it is
  // never more than one message ahead.
  sync::Queue<frame> frames{0};
  // The reader's one final error; room for it, so putting it never waits.
  sync::Queue<Error> errors{1};
  // Raised when the pump has returned: the reader discards from then on.
  sync::Signal stop;
};

namespace {

// Returns when d has passed or as soon as ctx is cancelled.
void wait(const sync::Context& ctx, Duration d) { sync::Sleep(d, &ctx.Done()); }

// The same server: scheme, host part (with port) and path, byte for byte.
bool isSameURL(const net::URL& a, const net::URL& b) {
  return a.scheme == b.scheme && a.HostPort() == b.HostPort() && a.path == b.path;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

std::unique_ptr<WebSocket> New() { return New(Config{}); }

std::unique_ptr<WebSocket> New(const Config& config) {
  return std::unique_ptr<WebSocket>(new WebSocket(config));
}

WebSocket::WebSocket(const Config& config)
    : config_(config), onConnect_(std::make_shared<sync::Signal>()) {}

WebSocket::~WebSocket() {
  Disconnect(false);
  reapFinished();
}

Error WebSocket::Connect(std::string_view url, std::string_view token,
                         const std::vector<std::string>& subscriptions) {
  reapFinished();
  Result<net::URL> parsed = net::ParseURL(url);
  if (!parsed.ok()) return parsed.error();
  net::URL u = std::move(*parsed);

  net::Values query = net::ParseQueryLenient(u.rawQuery);
  query["token"] = {std::string(token)};
  query["subscriptions"] = {join(subscriptions, ",")};
  u.rawQuery = net::EncodeQuery(query);

  goodws::Header headers;
  headers["Authorization"] = {"Bearer " + std::string(token)};

  std::lock_guard lock(mu_);
  if (status_ == status::kDisconnected) {
    return startLocked(std::move(u), std::move(headers));
  }
  // A running session keeps its URL and headers: a new token or query for
  // the same server waits until the session ends.
  if (url_ && isSameURL(*url_, u)) return {};
  return ErrDifferentServer;
}

void WebSocket::Disconnect(bool reconnect) {
  std::shared_ptr<session> s;
  {
    std::lock_guard lock(mu_);
    s = session_;
  }
  if (s == nullptr) {
    reapFinished();
    return;
  }
  // Not under mu_: the manager task takes mu_ before it raises done.
  s->ctx->Cancel();
  s->done.Wait();
  s->join();
  if (reconnect) {
    std::lock_guard lock(mu_);
    if (status_ == status::kDisconnected && url_) {
      if (Error e = startLocked(*url_, headers_); e) {
        log::Error("websocket reconnect failed", {{"error", e}});
      }
    }
  }
  reapFinished();
}

void WebSocket::Send(Message message) {
  // TryPut drops the message when it fails; keep what the warning names.
  Action action = message.Action;
  if (outbox_.TryPut(std::move(message))) return;
  log::Warn("websocket outbox full, dropping message", {{"action", action}});
}

std::optional<Event> WebSocket::PollEvents() { return events_.TryTake(); }

std::string_view WebSocket::Status() const {
  std::lock_guard lock(mu_);
  switch (status_) {
    case status::kConnecting:
      return "connecting";
    case status::kConnected:
      return "connected";
    case status::kDisconnected:
      break;
  }
  return "disconnected";
}

bool WebSocket::IsConnected() const {
  std::lock_guard lock(mu_);
  return status_ == status::kConnected;
}

bool WebSocket::IsConnecting() const {
  std::lock_guard lock(mu_);
  return status_ == status::kConnecting;
}

bool WebSocket::IsDisconnected() const {
  std::lock_guard lock(mu_);
  return status_ == status::kDisconnected;
}

std::string WebSocket::GetHost() const {
  std::lock_guard lock(mu_);
  return url_ ? url_->HostPort() : std::string();
}

std::shared_ptr<const sync::Signal> WebSocket::OnConnect() const {
  std::lock_guard lock(mu_);
  return onConnect_;
}

Error WebSocket::startLocked(net::URL url, goodws::Header headers) {
  auto s = std::make_shared<session>(sync::Context::WithCancel(nullptr));
  // The task takes mu_ before it touches anything shared, so it cannot look
  // before the fields below are set.
  try {
    s->task = std::thread(&WebSocket::socket, this, s->ctx, s, url, headers, config_);
  } catch (const std::system_error& e) {
    return Error::New(std::string("websocket: cannot start the connection task: ") + e.what());
  }
  status_ = status::kConnecting;  // onConnect_ stays as it is
  url_ = std::move(url);
  headers_ = std::move(headers);
  session_ = std::move(s);
  return {};
}

void WebSocket::socket(std::shared_ptr<sync::Context> ctx, std::shared_ptr<session> s, net::URL url,
                       goodws::Header headers, Config config) {
  // Failed dials, and connections that end early one after another, wait
  // for these; both start again after a success or a stable connection.
  backoff::Backoff dialBackoff(config.backoffInterval);
  backoff::Backoff shortBackoff(config.backoffInterval);
  bool lastWasShort = false;
  const std::string urlText = url.String();
  const std::string host = url.HostPort();

  while (!ctx->Done().Raised()) {
    goodws::ConnectResult r = goodws::Connect(ctx, urlText, headers, kDialTimeout);
    if (r.status == 403) {
      // The key was refused: asking again would only be refused again.
      pushEvent(*ctx, ErrorEvent{ErrUnauthorized});
      break;
    }
    if (r.err) {
      if (ctx->Done().Raised()) break;
      const Duration delay = dialBackoff.Increment();
      log::Debug("websocket connect error",
                 {{"err", r.err}, {"attempt", dialBackoff.Attempts()}, {"backoff", delay}});
      wait(*ctx, delay);
      continue;
    }

    dialBackoff.Reset();
    const MonoTime began = RealClock().Now();
    serve(ctx, std::move(r.conn), host, config.pingInterval);
    if (!ctx->Done().Raised()) setStatus(status::kConnecting);
    pushEvent(*ctx, DisconnectEvent{});
    log::Info("websocket disconnected");

    if (RealClock().Now() - began >= config.stableAfter) {
      shortBackoff.Reset();
      lastWasShort = false;
    } else {
      // One early end is redialled at once; a run of them backs off.
      if (lastWasShort) wait(*ctx, shortBackoff.Increment());
      lastWasShort = true;
    }
  }

  {
    std::lock_guard lock(mu_);
    if (status_ == status::kConnected) onConnect_ = std::make_shared<sync::Signal>();
    status_ = status::kDisconnected;
    if (session_ == s) session_ = nullptr;
    finished_.push_back(s);
  }
  s->done.Raise();
}

void WebSocket::serve(const std::shared_ptr<sync::Context>& ctx,
                      std::unique_ptr<goodws::WebSocket> conn, const std::string& host,
                      Duration pingInterval) {
  // Status and onConnect change together, and both before the event, so an
  // owner that has taken the ConnectEvent finds them up to date.
  {
    std::lock_guard lock(mu_);
    status_ = status::kConnected;
    onConnect_->Raise();
  }
  log::Info("websocket connected", {{"host", host}});
  pushEvent(*ctx, ConnectEvent{});

  connection c(*conn);
  std::thread reader;
  try {
    reader = std::thread([&c] {
      for (;;) {
        Result<goodws::WebSocket::Received> r = c.conn.ReadMessage();
        if (!r.ok()) {
          c.errors.TryPut(r.error());
          return;
        }
        // After stop this gives up at once and the frame is discarded.
        c.frames.Put(frame{std::move(r->payload), r->ping}, &c.stop);
      }
    });
  } catch (const std::system_error& e) {
    // As if the connection broke at once: it is closed and dialled again.
    const Error err = Error::New(std::string("websocket: cannot start the reader: ") + e.what());
    log::Warn("websocket read error", {{"error", err}});
    conn->Close(1000);
    conn->Destroy();
    return;
  }

  pump(*ctx, c, pingInterval);

  c.stop.Raise();
  // The close frame, and a read deadline of one second for the reader.
  conn->Close(1000);
  reader.join();
  conn->Destroy();
}

void WebSocket::pump(const sync::Context& ctx, connection& c, Duration pingInterval) {
  // Any pong counts, whichever ping it answers; the timer is re-armed for
  // what is left of the deadline rather than replaced.
  const Duration pongDeadline = 3 * pingInterval;
  sync::Ticker ticker(pingInterval);
  sync::Timer pongTimer(pongDeadline);

  for (;;) {
    std::optional<Error> readErr;
    std::optional<frame> in;
    std::optional<Message> out;
    const int which = sync::Select({sync::Recv(c.errors, readErr), sync::Recv(c.frames, in),
                                    sync::Fire(pongTimer), sync::Tick(ticker),
                                    sync::Recv(outbox_, out), sync::Done(ctx.Done())});
    switch (which) {
      case 0:
        // The server's close frame comes back as net::kEOF itself; a dropped
        // connection wraps it.
        if (*readErr != net::kEOF) log::Warn("websocket read error", {{"error", *readErr}});
        return;

      case 1: {
        if (in->ping) {
          if (Error e = c.conn.Pong(in->payload); e) {
            log::Warn("websocket ping/pong error", {{"error", e}});
            return;
          }
          break;
        }
        Message m;
        if (Error e = m.UnmarshalJSON(in->payload); e) {
          log::Error("websocket json parsing error", {{"error", e}});
          break;
        }
        if (m.Timestamp == WallTime{}) m.Timestamp = RealClock().WallNow();
        if (log::Enabled(log::kDebug)) {
          const std::string shown = m.LogString();  // without the "pwd" values
          log::Debug("websocket message received", {{"msg", shown}});
        }
        pushEvent(ctx, MessageEvent{std::move(m)});
        break;
      }

      case 2: {
        const Duration age = c.conn.PongAge();
        if (age > pongDeadline) {
          log::Warn("websocket ping/pong error", {{"error", ErrPongTimeout}});
          return;
        }
        pongTimer.Reset(pongDeadline - age);
        break;
      }

      case 3:
        if (Error e = c.conn.Ping(); e) {
          log::Warn("websocket ping/pong error", {{"error", e}});
          return;
        }
        break;

      case 4: {
        Result<std::string> text = out->MarshalJSON();
        if (!text.ok()) {
          const Error e = text.error();
          log::Error("websocket json marshal error", {{"error", e}});
          pushEvent(ctx, ErrorEvent{e});
          break;
        }
        if (Error e = c.conn.Write(*text); e) {
          log::Warn("websocket error sending message", {{"error", e}});
          pushEvent(ctx, ErrorEvent{e});
          return;
        }
        log::Debug("websocket message sent", {{"msg", *text}});
        break;
      }

      default:  // 5: the session was cancelled
        return;
    }
  }
}

void WebSocket::setStatus(status s) {
  std::lock_guard lock(mu_);
  if (status_ == status::kConnected && s != status::kConnected) {
    onConnect_ = std::make_shared<sync::Signal>();
  }
  status_ = s;
}

void WebSocket::pushEvent(const sync::Context& ctx, Event e) {
  const std::string_view name = EventName(e);
  // Waits for room while the owner does not poll, until the session ends.
  if (events_.Put(std::move(e), &ctx.Done())) return;
  log::Warn("websocket event queue full, dropping event", {{"event", name}});
}

void WebSocket::reapFinished() {
  std::vector<std::shared_ptr<session>> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(finished_);
  }
  // Their tasks are past their last use of mu_, so this waits only for them
  // to return.
  for (const auto& s : ended) s->join();
}

}  // namespace velto::ws
