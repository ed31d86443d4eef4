// Root messaging between sessions of real runtimes over one temporary state root: a request and
// its result, the receiver's wake-ups by file events and by polling, how a delivery the session
// gives back, drops or cannot take ends, a receiver killed holding a message, and the stop.

#include "dovek-runtime/root_messaging/root_messaging.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "config/config.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-runtime/root_messaging/receiver.h"
#include "log/log.h"
#include "session-store/root_agents.h"
#include "session-store/writer.h"
#include "testing/block_on.h"
#include "testing/held_pool.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_runtime::root_messaging {
namespace {

namespace fs = std::filesystem;
using dovek_core::session::ChatSession;
using dovek_session_store::root_agents::RootMessageCompletion;
using dovek_session_store::root_agents::mailbox::RootMessageOutcome;
using Completion = RootMessageTurnCompletion;
using namespace std::chrono_literals;

class RootMessagingTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths() const { return dovek_config::paths::Paths::from_root(state_root()).value(); }
  RootAgentStore store() const { return RootAgentStore(paths()); }

  ChatSession saved_session(bool materialize = true) {
    auto s = ChatSession::create(dovek_config::Config::default_config(), "token").value();
    s.writer =
        dovek_session_store::writer::SessionWriter::create_for_model_target(paths(), s.provider_name, s.model, home())
            .value();
    if (materialize) {
      EXPECT_TRUE(s.writer->materialize());
    }
    return s;
  }

  struct Peer {
    ChatSession chat;
    std::shared_ptr<Deliveries> inbox = std::make_shared<Deliveries>(delivery::kDeliveryCapacity);
    std::shared_ptr<RootMessagingRuntime> messaging;
    std::string id() const { return chat.writer->session_id(); }
  };

  void start(Peer& p, bool watch = true) {
    auto started = RootMessagingRuntime::start_interactive(store(), p.chat, nullptr, home(), p.inbox,
                                                           runtime().executor(), runtime().blocking_executor(), watch);
    ASSERT_TRUE(started) << started.error().text;
    p.messaging = std::move(*started);
  }

  [[nodiscard]] std::expected<void, std::string> join(const RootMessagingRuntime& m) {
    return dovek_testing::block_on_value(runtime().executor(), join_task(m));
  }

  dovek_session_store::root_agents::RootMessageReceipt send(const Peer& from, const Peer& to, std::string call,
                                                            std::string body, bool expect_reply = true) {
    auto sent = dovek_testing::block_on_value(
        runtime().executor(),
        from.messaging->send_root_message(to.id(), std::move(call), std::move(body), expect_reply));
    EXPECT_TRUE(sent) << (sent ? "" : sent.error());
    return sent.value_or(dovek_session_store::root_agents::RootMessageReceipt{});
  }

  static std::optional<RootMessageDelivery> next(Deliveries& q, std::chrono::milliseconds limit = 10s) {
    RootMessageDelivery d;
    if (!dovek_testing::wait_until([&] { return q.try_receive(d); }, limit)) return std::nullopt;
    return d;
  }

  fs::path mailbox(const Peer& p, const char* state) const { return state_root() / "root-agents" / p.id() / state; }
  std::optional<RootMessageCompletion> completed(const Peer& p, const std::string& id) const {
    auto read = dovek_session_store::root_agents::read_completion_file(mailbox(p, "completed") / (id + ".json"));
    if (!read) return std::nullopt;
    return *read;
  }
  static size_t entries(const fs::path& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".json") ++n;
    return n;
  }

  // Made at first use: the test that forks does so before any thread runs.
  dovek_async::Runtime& runtime() {
    if (!rt_) rt_.emplace(2, 2);
    return *rt_;
  }

 private:
  std::optional<dovek_async::Runtime> rt_;
};

// A request goes to the other session as a delivery; while its turn runs, what that session sends
// continues the request's chain; the answer comes back to the sender as a result of its own.
TEST_F(RootMessagingTest, TwoSessionsExchangeARequestAndItsResult) {
  Peer a{saved_session()}, b{saved_session()};
  start(a);
  start(b);

  auto listed = dovek_testing::block_on_value(runtime().executor(), a.messaging->list_root_agents());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);  // never itself
  EXPECT_EQ((*listed)[0].session_id, b.id());

  auto receipt = send(a, b, "call-1", "please review the patch");
  EXPECT_EQ(receipt.recipient_session_id, b.id());
  auto request = next(*b.inbox);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->turn.delivery_id, receipt.delivery_id);
  EXPECT_EQ(request->turn.sender_session_id, a.id());
  EXPECT_EQ(request->turn.body, "please review the patch");
  EXPECT_FALSE(request->stale());
  EXPECT_EQ(store().presence(b.id()).value()->state, dovek_session_store::root_agents::RootAgentState::Busy);

  request->on_start();
  auto notice = send(b, a, "call-2", "looking at it", /*expect_reply=*/false);
  request->on_finish();
  auto fresh = send(b, a, "call-3", "unrelated", /*expect_reply=*/false);
  request->answer(Completion{Completion::Completed{"looks good"}});

  // The notice continues the request's chain; the message sent after the turn starts a new one.
  std::vector<RootMessageDelivery> at_a;
  for (int i = 0; i < 3; ++i) {
    auto d = next(*a.inbox);
    ASSERT_TRUE(d) << i;
    d->answer(Completion{Completion::Completed{"noted"}});
    at_a.push_back(std::move(*d));
  }
  EXPECT_EQ(at_a[0].turn.delivery_id, notice.delivery_id);
  EXPECT_EQ(at_a[0].turn.chain_id, request->turn.chain_id);
  EXPECT_EQ(at_a[0].turn.hop, request->turn.hop + 1);
  EXPECT_EQ(at_a[1].turn.delivery_id, fresh.delivery_id);
  EXPECT_EQ(at_a[1].turn.chain_id, fresh.delivery_id);
  EXPECT_EQ(at_a[2].turn.kind, RootMessageKind::Result);
  EXPECT_EQ(at_a[2].turn.body, "looks good");
  EXPECT_EQ(at_a[2].turn.reply_to, receipt.delivery_id);

  ASSERT_TRUE(dovek_testing::wait_until([&] { return completed(b, receipt.delivery_id).has_value(); }));
  EXPECT_EQ(completed(b, receipt.delivery_id)->outcome, RootMessageOutcome::Success);
  ASSERT_TRUE(dovek_testing::wait_until([&] {
    return store().presence(b.id()).value()->state == dovek_session_store::root_agents::RootAgentState::Idle;
  }));
  // Answered notices and results owe nothing: no message went back to b.
  EXPECT_FALSE(next(*b.inbox, 300ms));
  EXPECT_TRUE(join(*a.messaging));
  EXPECT_TRUE(join(*b.messaging));
}

// A final reply reaches the sender whole up to 32768 bytes; a longer one is cut at the last
// character boundary at or before that.
TEST_F(RootMessagingTest, AResultIsCutAtACharacterBoundaryAtTheLimit) {
  Peer a{saved_session()}, b{saved_session()};
  start(a);
  start(b);
  const std::string exact(32768, 'x');
  const std::string straddling = std::string(32767, 'y') + "\u00e9z";
  struct Row {
    const char* name;
    std::string reply, told;
  };
  const Row rows[] = {{"exactly the limit", exact, exact},
                      {"a character across it", straddling, std::string(32767, 'y')}};
  int calls = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto receipt = send(a, b, "call-" + std::to_string(++calls), "answer at length");
    auto request = next(*b.inbox);
    ASSERT_TRUE(request);
    request->answer(Completion{Completion::Completed{row.reply}});
    auto told = next(*a.inbox);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->turn.kind, RootMessageKind::Result);
    EXPECT_EQ(told->turn.body, row.told);
    told->answer(Completion{Completion::Completed{""}});
    ASSERT_TRUE(dovek_testing::wait_until([&] { return completed(b, receipt.delivery_id).has_value(); }));
    EXPECT_EQ(completed(b, receipt.delivery_id)->outcome, RootMessageOutcome::Success);
  }
  EXPECT_TRUE(join(*a.messaging));
  EXPECT_TRUE(join(*b.messaging));
}

// New mail wakes an idle receiver through the mailbox watcher, well before its 30-second
// reconciliation; without a watcher it is found by polling within about a second.
TEST_F(RootMessagingTest, TheReceiverWakesByFileEventsAndWithoutThemByPolling) {
  for (bool watch : {true, false}) {
    SCOPED_TRACE(watch ? "watching" : "polling");
    dovek_log::Capture log;
    Peer a{saved_session()}, b{saved_session()};
    start(a);
    start(b, watch);
    // Let b's receiver find its mailbox empty and settle into its wait.
    std::this_thread::sleep_for(300ms);
    const auto sent_at = std::chrono::steady_clock::now();
    auto receipt = send(a, b, "call-1", "hello");
    auto d = next(*b.inbox, 5s);
    ASSERT_TRUE(d);
    EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 5s);
    EXPECT_EQ(d->turn.delivery_id, receipt.delivery_id);
    bool unwatched = false;
    for (const auto& e : log.events())
      unwatched = unwatched || e.message == "root-agent mailbox watcher unavailable; using reconciliation polling";
    EXPECT_EQ(unwatched, !watch);
    d->answer(Completion{Completion::Completed{"hi"}});
    EXPECT_TRUE(join(*b.messaging));
    EXPECT_TRUE(join(*a.messaging));
  }
}

// Two messages that arrive together are two turns, one after the other: the second is handed
// over only once the first is settled, and in the order they were sent.
TEST_F(RootMessagingTest, MessagesArrivingTogetherAreDeliveredOneAfterTheOther) {
  Peer a{saved_session()}, b{saved_session()};
  start(a);
  start(b);
  auto first = send(a, b, "call-1", "one", /*expect_reply=*/false);
  auto second = send(a, b, "call-2", "two", /*expect_reply=*/false);
  auto d1 = next(*b.inbox);
  ASSERT_TRUE(d1);
  EXPECT_EQ(d1->turn.delivery_id, first.delivery_id);
  EXPECT_FALSE(next(*b.inbox, 300ms));
  EXPECT_TRUE(fs::exists(mailbox(b, "pending") / (second.delivery_id + ".json")));
  d1->answer(Completion{Completion::Completed{""}});
  auto d2 = next(*b.inbox);
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->turn.delivery_id, second.delivery_id);
  d2->answer(Completion{Completion::Completed{""}});
  EXPECT_TRUE(join(*b.messaging));
  EXPECT_TRUE(join(*a.messaging));
}

// A message the session gives back goes back to pending and comes again, but only after a pause:
// the receiver does not claim it again at once.
TEST_F(RootMessagingTest, AReturnedMessageComesAgainAfterAPauseAndNothingIsSent) {
  Peer a{saved_session()}, b{saved_session()};
  start(a);
  start(b);
  auto receipt = send(a, b, "call-1", "later please");
  auto first = next(*b.inbox);
  ASSERT_TRUE(first);
  const auto returned_at = std::chrono::steady_clock::now();
  first->answer(Completion{Completion::Returned{}});
  auto again = next(*b.inbox);
  ASSERT_TRUE(again);
  EXPECT_GE(std::chrono::steady_clock::now() - returned_at, 900ms);
  EXPECT_EQ(again->turn.delivery_id, receipt.delivery_id);
  EXPECT_FALSE(completed(b, receipt.delivery_id));
  again->answer(Completion{Completion::Completed{"done"}});
  auto result = next(*a.inbox);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->turn.body, "done");  // the only outcome a got
  result->answer(Completion{Completion::Completed{""}});
  EXPECT_FALSE(next(*a.inbox, 300ms));
  EXPECT_TRUE(join(*a.messaging));
  EXPECT_TRUE(join(*b.messaging));
}

// How the other endings of a delivery reach the sender: a dropped delivery and a stop while the
// turn runs are interruptions, a cancelled or failed turn says so.
TEST_F(RootMessagingTest, EveryEndingOfADeliveryIsToldToTheSender) {
  struct Row {
    const char* name;
    std::optional<Completion> completion;  // none: the delivery is dropped
    bool stop = false;
    std::string told;
    RootMessageOutcome outcome;
  };
  const Row rows[] = {
      {"dropped", std::nullopt, false, "peer request was interrupted by a session change",
       RootMessageOutcome::Interrupted},
      {"stopped while its turn runs", std::nullopt, true, "peer request was interrupted by a session change",
       RootMessageOutcome::Interrupted},
      {"cancelled", Completion{Completion::Cancelled{}}, false, "peer request was cancelled",
       RootMessageOutcome::Cancelled},
      {"failed", Completion{Completion::Failed{"the gateway is down"}}, false, "peer request failed before completion",
       RootMessageOutcome::Failed},
  };
  Peer a{saved_session()};
  start(a);
  int calls = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Peer b{saved_session()};
    start(b);
    auto receipt = send(a, b, "call-" + std::to_string(++calls), "do it");
    std::optional<RootMessageDelivery> d = next(*b.inbox);
    ASSERT_TRUE(d);
    if (row.stop) {
      EXPECT_TRUE(join(*b.messaging));
      EXPECT_TRUE(d->stale());
    } else if (row.completion) {
      d->answer(*row.completion);
    } else {
      d.reset();
    }
    auto told = next(*a.inbox);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->turn.kind, RootMessageKind::Status);
    EXPECT_EQ(told->turn.body, row.told);
    told->answer(Completion{Completion::Completed{""}});
    ASSERT_TRUE(dovek_testing::wait_until([&] { return completed(b, receipt.delivery_id).has_value(); }));
    EXPECT_EQ(completed(b, receipt.delivery_id)->outcome, row.outcome);
    EXPECT_TRUE(join(*b.messaging));
  }
  EXPECT_TRUE(join(*a.messaging));
}

// A session that takes no more deliveries leaves the claimed message pending for its next
// receiver, and its receiver ends.
TEST_F(RootMessagingTest, AClosedDeliveryChannelReturnsTheMessageAndEndsTheReceiver) {
  Peer a{saved_session()}, b{saved_session()};
  start(a);
  start(b);
  b.inbox->close();
  auto receipt = send(a, b, "call-1", "anyone there?");
  ASSERT_TRUE(dovek_testing::wait_until(
      [&] { return b.messaging->receiver_task()->pair && b.messaging->receiver_task()->pair->task.is_finished(); }));
  EXPECT_TRUE(fs::exists(mailbox(b, "pending") / (receipt.delivery_id + ".json")));
  EXPECT_EQ(entries(mailbox(b, "processing")), 0u);
  // No other session is shown b busy with the message it gave back.
  auto shown = store().presence(b.id());
  ASSERT_TRUE(shown);
  EXPECT_TRUE(!*shown || (*shown)->state == dovek_session_store::root_agents::RootAgentState::Idle);
  EXPECT_TRUE(join(*b.messaging));

  Peer again{std::move(b.chat)};
  start(again);
  auto d = next(*again.inbox);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->turn.delivery_id, receipt.delivery_id);
  d->answer(Completion{Completion::Completed{"here"}});
  EXPECT_TRUE(join(*again.messaging));
  EXPECT_TRUE(join(*a.messaging));
}

// The stop raises the generation and waits for the receiver; a second stop has nothing to do.
TEST_F(RootMessagingTest, JoiningTwiceStopsOnceAndRaisesTheGenerationTwice) {
  Peer b{saved_session()};
  start(b);
  const uint64_t before = b.messaging->generation()->load();
  EXPECT_TRUE(join(*b.messaging));
  EXPECT_FALSE(b.messaging->receiver_task()->pair);
  const auto second_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(join(*b.messaging));
  EXPECT_LT(std::chrono::steady_clock::now() - second_at, 500ms);
  EXPECT_EQ(b.messaging->generation()->load(), before + 2);
  // The receiver let go of the registration: the session can bind again.
  EXPECT_TRUE(store().bind(b.id()));
}

TEST_F(RootMessagingTest, AReceiverThatFailedIsReportedAndForgotten) {
  auto shared = std::make_shared<RootMessagingRuntime::Shared>(runtime().blocking_executor());
  auto slot = std::make_shared<RootMessagingRuntime::ReceiverTask>();
  auto failing = []() -> dovek_async::Async<void> {
    throw std::runtime_error("the mailbox exploded");
    co_return;
  };
  slot->pair.emplace(RootMessagingRuntime::ReceiverTask::Pair{std::make_shared<StopSignal>(),
                                                              dovek_async::spawn(runtime().executor(), failing())});
  RootMessagingRuntime runtime(store(), shared, "s", slot);
  auto joined = join(runtime);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "root messaging task failed: the mailbox exploded");
  EXPECT_FALSE(slot->pair);
  EXPECT_TRUE(join(runtime));
}

// A receiver's end lets go of the registration (the presence file's removal, the lock's release)
// on the blocking pool: while the pool is busy the loop goes on and the session stays bound.
TEST_F(RootMessagingTest, AStoppedReceiverLetsGoOfItsRegistrationOnThePool) {
  dovek_async::Runtime one(1, 1);
  Peer b{saved_session(/*materialize=*/false)};  // its receiver waits for the transcript, off the pool
  auto started = RootMessagingRuntime::start_interactive(store(), b.chat, nullptr, home(), b.inbox,
                                                         one.loop(0).executor(), one.blocking_executor());
  ASSERT_TRUE(started) << started.error().text;
  std::atomic<bool> done{false};
  auto joined = [](std::shared_ptr<RootMessagingRuntime> m, std::atomic<bool>* done) -> dovek_async::Async<bool> {
    auto joining = join_task(*m);
    auto ok = co_await std::move(joining);
    *done = true;
    co_return ok.has_value();
  };
  std::optional<dovek_async::TaskHandle<bool>> joining;
  {
    dovek_testing::HeldPool pool(one);
    joining.emplace(dovek_async::spawn(one.loop(0).executor(), joined(*started, &done)));
    EXPECT_FALSE(dovek_testing::done_after_turns(one.loop(0), done)) << "the registration was let go on the loop";
    EXPECT_FALSE(store().bind(b.id()));
  }
  EXPECT_TRUE(joining->wait());
  EXPECT_TRUE(store().bind(b.id()));
}

// A session never saved is bound without presence; once its transcript exists and it is marked
// ready, its presence appears and messages reach it.
TEST_F(RootMessagingTest, AnUnsavedSessionJoinsWhenItIsMarkedReady) {
  Peer a{saved_session()}, b{saved_session(/*materialize=*/false)};
  start(a);
  start(b);
  EXPECT_FALSE(b.messaging->ready());
  EXPECT_FALSE(store().presence(b.id()).value());
  auto refused =
      dovek_testing::block_on_value(runtime().executor(), a.messaging->send_root_message(b.id(), "c", "hi", true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "root session " + b.id() + " is not an active materialized recipient");

  ASSERT_TRUE(b.chat.writer->materialize());
  b.messaging->mark_ready();
  ASSERT_TRUE(dovek_testing::wait_until([&] { return store().presence(b.id()).value().has_value(); }));
  send(a, b, "call-1", "hi");
  auto d = next(*b.inbox);
  ASSERT_TRUE(d);
  d->answer(Completion{Completion::Completed{"hello"}});
  EXPECT_TRUE(join(*b.messaging));
  EXPECT_TRUE(join(*a.messaging));
}

// A receiver process killed while it holds a claimed message leaves it in processing; when the
// session starts again the message is delivered once more, and only once.
TEST_F(RootMessagingTest, AMessageClaimedByAKilledReceiverIsDeliveredOnceOnRestart) {
  ChatSession b_chat = saved_session();
  const std::string b_id = b_chat.writer->session_id();
  ChatSession a_chat = saved_session();
  const std::string a_id = a_chat.writer->session_id();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The receiver in a process of its own, with nothing taking its deliveries.
  pid_t child = ::fork();
  if (child == 0) {
    {
      dovek_async::Runtime own(1, 1);
      auto inbox = std::make_shared<Deliveries>(delivery::kDeliveryCapacity);
      auto started = RootMessagingRuntime::start_interactive(store(), b_chat, nullptr, home(), inbox, own.executor(),
                                                             own.blocking_executor());
      if (started) {
        RootMessageDelivery d;
        (void)!::write(ready[1], "b", 1);
        if (dovek_testing::wait_until([&] { return inbox->try_receive(d); }, 30s)) (void)!::write(ready[1], "d", 1);
        ::pause();
      }
    }
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'b');

  Peer a{std::move(a_chat)};
  start(a);
  auto receipt = dovek_testing::block_on_value(
      runtime().executor(), a.messaging->send_root_message(b_id, "call-1", "survive this", /*expect_reply=*/true));
  ASSERT_TRUE(receipt) << receipt.error();
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'd');
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  const fs::path processing = state_root() / "root-agents" / b_id / "processing";
  EXPECT_EQ(entries(processing), 1u);

  Peer b{std::move(b_chat)};
  start(b);
  auto d = next(*b.inbox);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->turn.delivery_id, receipt->delivery_id);
  d->answer(Completion{Completion::Completed{"survived"}});
  auto result = next(*a.inbox);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->turn.body, "survived");
  result->answer(Completion{Completion::Completed{""}});
  EXPECT_FALSE(next(*b.inbox, 1500ms));
  EXPECT_EQ(entries(processing), 0u);
  EXPECT_TRUE(join(*b.messaging));
  EXPECT_TRUE(join(*a.messaging));
  (void)a_id;
}

}  // namespace
}  // namespace dovek_runtime::root_messaging
