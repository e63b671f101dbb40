/*
 * Tests the relay's control side against FakeChannel, a scripted ControlChannel that records
 * Connect, Disconnect and Send calls and counts polls. handleMessage is checked directly against
 * an attempt store and the captured log. websocketLoop runs on LoopHarness's thread with a fake
 * clock. The tests push events, wait for the loop to settle, and advance the clock to see when it
 * reconnects after the key is rejected.
 */
#include "main-relay/control_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "ws/websocket.h"

namespace velto::relay {
namespace {

// A control connection whose events the test scripts and whose calls it
// records.
class FakeChannel : public ControlChannel {
 public:
  Error Connect(const std::string& url, const std::string& token,
                const std::vector<std::string>& subscriptions) override {
    std::lock_guard lock(mu_);
    connects_.push_back(url + " " + token + " " + std::to_string(subscriptions.size()));
    return connectErr_;
  }
  void Disconnect(bool reconnect) override {
    std::lock_guard lock(mu_);
    disconnects_.push_back(reconnect);
  }
  void Send(ws::Message message) override {
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(message));
  }
  std::optional<ws::Event> PollEvents() override {
    std::lock_guard lock(mu_);
    // Every poll is counted, even an empty one, so Settle can tell when the loop has come round
    // again after the queue emptied.
    polls_++;
    if (events_.empty()) return std::nullopt;
    ws::Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

  void Push(ws::Event e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  bool Drained() {
    std::lock_guard lock(mu_);
    return events_.empty();
  }
  std::vector<std::string> Connects() {
    std::lock_guard lock(mu_);
    return connects_;
  }
  std::vector<bool> Disconnects() {
    std::lock_guard lock(mu_);
    return disconnects_;
  }
  int Polls() {
    std::lock_guard lock(mu_);
    return polls_;
  }
  std::vector<ws::Message> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void FailConnect(Error e) {
    std::lock_guard lock(mu_);
    connectErr_ = std::move(e);
  }

 private:
  std::mutex mu_;
  std::deque<ws::Event> events_;
  std::vector<std::string> connects_;
  std::vector<bool> disconnects_;
  std::vector<ws::Message> sent_;
  Error connectErr_;
  int polls_ = 0;
};

// Action is taken from the kAction of whichever data type the variant holds, so it always matches
// Data.
ws::Message messageOf(std::string attemptID, ws::MessageData data, std::string from = "peer") {
  ws::Message m;
  m.Action = std::visit([](const auto& d) { return std::string(d.kAction); }, data);
  m.AttemptID = std::move(attemptID);
  m.From = std::move(from);
  m.Data = std::move(data);
  return m;
}

// The password is a fixed marker that the offer-logging test searches for, to show it never
// reaches the log.
ws::OfferData offer(uint32_t half, size_t candidates = 0) {
  ws::OfferData d;
  d.CID = half;
  d.Password = "offer-secret-pwd";
  d.Candidates = std::vector<ws::Candidate>(candidates);
  return d;
}

ws::AnswerData answer(uint32_t half) {
  ws::AnswerData d;
  d.CID = half;
  return d;
}

// The CID an attempt becomes ready under once offer half 7 and answer half 9 are both known; the
// offer's half is the upper 32 bits.
constexpr uint64_t kCID = 0x0000000700000009;

TEST(HandleMessageTest, AppliesAttemptMessagesAndIgnoresTheRest) {
  struct Case {
    const char* name;
    std::vector<ws::MessageData> steps;  // all for attempt "a"
    bool ready;
    std::vector<std::string> lines;  // msg texts logged, in order
  };
  // ConsumeCID is true only when both halves arrived, in either order, with no withdraw or decline
  // after them. Ready, sync and stats data log nothing and change nothing.
  const Case kCases[] = {
      {"offer then answer", {offer(7, 2), answer(9)}, true, {"received offer", "received answer"}},
      {"answer then offer", {answer(9), offer(7)}, true, {"received answer", "received offer"}},
      {"offer alone", {offer(7)}, false, {"received offer"}},
      {"withdraw",
       {offer(7), answer(9), ws::WithdrawData{}},
       false,
       {"received offer", "received answer", "received withdraw"}},
      {"decline",
       {offer(7), answer(9), ws::DeclineData{}},
       false,
       {"received offer", "received answer", "received decline"}},
      {"ready and sync change nothing", {ws::ReadyData{}, ws::SyncData{}}, false, {}},
      {"stats received", {ws::RelayStatsData{}}, false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    log::Capture cap;
    auto store = state::NewAttemptStore();
    for (const auto& d : c.steps) handleMessage(*store, messageOf("a", d));
    EXPECT_EQ(store->ConsumeCID(kCID), c.ready);
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), c.lines.size()) << cap.All();
    for (size_t i = 0; i < lines.size(); i++) {
      // Lines are checked by matches rather than by position, so each expected text must appear
      // exactly once.
      EXPECT_EQ(cap.Find(c.lines[i]).size(), 1u) << cap.All();
    }
  }
}

TEST(HandleMessageTest, OfferLineKeysInOrderAndNoPassword) {
  log::Capture cap;
  auto store = state::NewAttemptStore();
  handleMessage(*store, messageOf("att-1", offer(4294967295u, 3), "client-9"));
  auto lines = cap.Find("received offer");
  ASSERT_EQ(lines.size(), 1u);
  // The offer line holds the attempt ID, the sender, the offer's CID half and the candidate count,
  // in that order, and no password.
  EXPECT_NE(lines[0].find("attempt_id=att-1 from=client-9 cid=4294967295 candidates=3"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(cap.All().find("offer-secret-pwd"), std::string::npos);

  // A message without data does nothing.
  cap.Clear();
  ws::Message empty;
  empty.Action = "offer";
  handleMessage(*store, empty);
  EXPECT_TRUE(cap.Lines().empty());
}

// Runs websocketLoop on its own thread with a fake clock; Stop() sends the
// signal and joins.
class LoopHarness {
 public:
  LoopHarness() {
    // A 1 ms idle sleep keeps the loop polling often, so Settle returns quickly.
    options_.idleSleep = milliseconds(1);
    options_.clock = &clock_;
    thread_ = std::thread(
        [this] { websocketLoop(*store_, channel_, "wss://h/relay", "KEY", signals_, options_); });
  }
  ~LoopHarness() { Stop(); }

  void Stop() {
    if (!thread_.joinable()) return;
    // Any value on the signals queue ends the loop; a second Stop, as from the destructor, returns
    // at once because the thread is no longer joinable.
    signals_.TryPut(15);
    thread_.join();
  }
  // Waits until the loop has taken every queued event and gone idle again.
  void Settle() {
    while (!channel_.Drained()) std::this_thread::sleep_for(microseconds(200));
    // Two more polls after the queue is empty mean the loop has finished the last event and gone
    // round idle at least once.
    int polls = channel_.Polls();
    while (channel_.Polls() < polls + 2) std::this_thread::sleep_for(microseconds(200));
  }

  FakeClock clock_;
  FakeChannel channel_;
  std::unique_ptr<state::AttemptStore> store_ = state::NewAttemptStore();
  sync::Queue<int> signals_{1};
  ControlLoopOptions options_;
  std::thread thread_;
};

TEST(WebsocketLoopTest, RejectionBackoffDoublesToItsCapAndResetsOnConnect) {
  log::Capture cap;
  LoopHarness h;
  auto reject = [&h] {
    h.channel_.Push(ws::ErrorEvent{ws::ErrUnauthorized});
    h.Settle();
  };
  // The wait after each rejection starts at one minute and doubles up to a cap of fifteen minutes:
  // 1, 2, 4 and 8, then 15 and 15 instead of 16.
  const char* kWant[] = {"1m0s", "2m0s", "4m0s", "8m0s", "15m0s", "15m0s"};
  for (const char* want : kWant) {
    SCOPED_TRACE(want);
    size_t connects = h.channel_.Connects().size();
    reject();
    auto lines = cap.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(std::string("level=ERROR msg=\"relay key rejected by the backend; "
                                            "if this persists, regenerate the key in the admin "
                                            "panel and re-run install.sh --key=<new key>\" "
                                            "retry_in=") +
                                want),
              std::string::npos)
        << lines.back();
    // No reconnection before the back-off has passed...
    h.Settle();
    EXPECT_EQ(h.channel_.Connects().size(), connects);
    // ...and exactly one once it has.
    h.clock_.Advance(minutes(16));
    h.Settle();
    ASSERT_EQ(h.channel_.Connects().size(), connects + 1);
    EXPECT_EQ(h.channel_.Connects().back(), "wss://h/relay KEY 0");
  }

  // A successful connection starts the back-off again at one minute.
  h.channel_.Push(ws::ConnectEvent{});
  reject();
  EXPECT_NE(cap.Lines().back().find("retry_in=1m0s"), std::string::npos);
  h.Stop();
  // Stopping disconnects once, without reconnecting, and logs one shutdown line.
  EXPECT_EQ(h.channel_.Disconnects(), std::vector<bool>{false});
  EXPECT_EQ(cap.Find("shutting down").size(), 1u);
}

// The reconnect needs the clock strictly past the deadline: exactly 60 s after the rejection is
// not enough, while one nanosecond more is.
TEST(WebsocketLoopTest, ReconnectWaitsForTheWholeBackoff) {
  log::Capture cap;
  LoopHarness h;
  h.channel_.Push(ws::ErrorEvent{ws::ErrUnauthorized});
  h.Settle();
  h.clock_.Advance(seconds(60));  // not strictly later yet
  h.Settle();
  EXPECT_TRUE(h.channel_.Connects().empty());
  h.clock_.Advance(nanoseconds(1));
  h.Settle();
  EXPECT_EQ(h.channel_.Connects().size(), 1u);
}

TEST(WebsocketLoopTest, OtherErrorsAndFailedReconnects) {
  log::Capture cap;
  LoopHarness h;
  // A wrapped unauthorized error is an ordinary error and schedules nothing.
  h.channel_.Push(ws::ErrorEvent{Error::Wrap("dial", ws::ErrUnauthorized)});
  h.channel_.Push(ws::DisconnectEvent{});
  h.Settle();
  EXPECT_EQ(cap.Find("websocket error").size(), 1u);
  EXPECT_NE(cap.Find("websocket error")[0].find("error=\"dial: unauthorized\""), std::string::npos);
  EXPECT_EQ(cap.Find("disconnected from websocket").size(), 1u);
  // Even an hour later no reconnect happens, since neither a wrapped rejection nor a disconnect
  // schedules one.
  h.clock_.Advance(hours(1));
  h.Settle();
  EXPECT_TRUE(h.channel_.Connects().empty());

  // A reconnection that fails is logged and not retried by the loop.
  h.channel_.FailConnect(Error::New("bad url"));
  h.channel_.Push(ws::ErrorEvent{ws::ErrUnauthorized});
  h.Settle();
  h.clock_.Advance(minutes(2));
  h.Settle();
  h.clock_.Advance(hours(1));
  h.Settle();
  // The failed Connect is still recorded, and no further attempt follows, even past any back-off.
  EXPECT_EQ(h.channel_.Connects().size(), 1u);
  EXPECT_EQ(cap.Find("failed to reconnect to websocket").size(), 1u);
}

TEST(WebsocketLoopTest, SignalEndsTheLoopBeforePendingEvents) {
  log::Capture cap;
  FakeChannel channel;
  auto store = state::NewAttemptStore();
  sync::Queue<int> signals(1);
  // Five offers are queued and a signal is already waiting before the loop starts.
  for (int i = 0; i < 5; i++) channel.Push(ws::MessageEvent{messageOf("a", offer(7))});
  ASSERT_TRUE(signals.TryPut(2));
  // Called here on the test's own thread with default options. It returns because the waiting
  // signal wins over the queued events, leaving every offer unread and disconnecting once.
  websocketLoop(*store, channel, "u", "k", signals);
  EXPECT_TRUE(cap.Find("received offer").empty());
  EXPECT_FALSE(channel.Drained());
  EXPECT_EQ(cap.Find("shutting down").size(), 1u);
  EXPECT_EQ(channel.Disconnects(), std::vector<bool>{false});
}

}  // namespace
}  // namespace velto::relay
