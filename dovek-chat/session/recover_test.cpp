/*
 * Runs the recovery task against a harness with a fake server and checks what the chat sees:
 * events, readiness and turn results. Small coroutines play the opening, succeeding at once,
 * failing, or waiting for a gate. A test starts `run`, waits for readiness where it needs a live
 * connection, then hangs up or lets a detach end the routing. State owned by the session's loop is
 * reached through `on_loop`, and a task that follows a live connection is ended by a hang-up
 * before its test returns.
 */
#include "dovek-chat/session/recover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "async/awaitable.h"
#include "async/channel.h"
#include "dovek-chat/session/session_testing.h"
#include "testing/wait_until.h"

namespace dovek_chat::session {
namespace {

using dovek_chat::session::session_testing::Harness;
namespace v1 = dovek_protocol::v1;

// Ends the routing when `thread` is the session's own; for another thread it has no effect.
v1::Notification detached(std::string thread, std::string viewer) {
  v1::Notification n;
  n.set_thread_detached() = v1::ThreadDetached{std::move(thread), std::move(viewer)};
  return n;
}

// An opening that succeeds at once. It takes the session by value, so the coroutine owns it until
// it is awaited.
[[nodiscard]] dovek_async::Async<std::expected<dovek_chat::session::recover::Opened, std::string>> opened_with(
    dovek_chat::session::recover::Opened opened) {
  co_return std::move(opened);
}

// The default text does not contain the open-elsewhere refusal, so `run` turns it into the general
// notice.
[[nodiscard]] dovek_async::Async<std::expected<dovek_chat::session::recover::Opened, std::string>> refused(
    std::string why = "no") {
  co_return std::unexpected(std::move(why));
}

// `opened`, once `gate` is woken.
[[nodiscard]] dovek_async::Async<std::expected<dovek_chat::session::recover::Opened, std::string>> opened_after(
    std::shared_ptr<dovek_async::Wakeup> gate, dovek_chat::session::recover::Opened opened) {
  auto wait = gate->wait();
  co_await std::move(wait);
  co_return std::move(opened);
}

// Keeps the order and drops other kinds of event, so comparing the whole list also shows that no
// further notice was sent.
std::vector<std::string> notices(const std::vector<app::event::AppEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (const auto* n = std::get_if<app::event::NoticeText>(&e)) out.push_back(n->text);
  return out;
}

TEST(Recover, NamesTheViewerThatTookTheSession) {
  EXPECT_EQ(dovek_chat::session::recover::opened_elsewhere_text("Desktop"), "Session opened in Desktop");
  EXPECT_EQ(dovek_chat::session::recover::opened_elsewhere_text("CLI"), "Session opened in CLI");
  // The match is exact: a lower-case name counts as unknown, just like the empty one below.
  EXPECT_EQ(dovek_chat::session::recover::opened_elsewhere_text("desktop"), "Session opened in another viewer");
  EXPECT_EQ(dovek_chat::session::recover::opened_elsewhere_text(""), "Session opened in another viewer");
}

// A session that does not open says so; one that another process holds says where it is open.
TEST(Recover, ASessionThatDoesNotOpenFailsWithTheNotice) {
  // Spelled out rather than taken from the constant, so a change to the wording fails this test.
  const std::string elsewhere =
      "That session is open in another Velmora process (the Dovek daemon or another terminal); continue it there, or "
      "quit that one first";
  // The second error puts "the server refused the session (code 4): " before the refusal, and the
  // expected text no longer has that prefix.
  const struct {
    std::string error, told;
  } cases[] = {
      {"no", "The Dovek server could not open this session."},
      {"the server refused the session (code 4): " + elsewhere, elsewhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The harness starts without readiness, so what the test reads later was published by `run`.
    Harness h(/*desktop=*/false, /*ready=*/false);
    dovek_async::spawn(h.rt.executor(),
                       dovek_chat::session::recover::run({refused(c.error), std::nullopt,
                                                          dovek_tui::server_session::reach::Daemon{"1"},
                                                          dovek_chat::session::route::RouteState{h.session, nullptr}}))
        .wait();
    EXPECT_EQ(notices(h.events(false)), std::vector<std::string>{c.told});
    // Asked after the task has ended: the failure stays in the readiness, so a late caller still
    // gets the text.
    auto ready = dovek_chat::session::session_testing::wait_for(h, h.session->wait_ready());
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().message, c.told);
  }
}

TEST(Recover, ADetachInTheBufferedEventsEndsBeforeTheLiveOnes) {
  Harness h(/*desktop=*/false, /*ready=*/false);
  dovek_chat::session::recover::Opened opened{
      dovek_chat::session::session_testing::info("t1"), *h.client, std::move(h.notifications), {}};
  // Three buffered events in order: a detach to ignore, the detach that ends the session, and one
  // that must not be reached.
  opened.buffered.push_back(detached("other-thread", "CLI"));
  opened.buffered.push_back(detached("t1", "Desktop"));
  // If this were routed, it would show up as an `Agents` event.
  v1::Notification late;
  late.set_agents_cleared().thread_id = "t1";
  opened.buffered.push_back(late);
  // Taken before the run, so that `take` below looks at what was recorded from here on.
  const uint64_t mark = h.session->results().mark();
  // No hang-up is needed before this wait, because the buffered detach ends the run by itself.
  dovek_async::spawn(h.rt.executor(),
                     dovek_chat::session::recover::run({opened_with(std::move(opened)), std::nullopt,
                                                        dovek_tui::server_session::reach::Daemon{"1"},
                                                        dovek_chat::session::route::RouteState{h.session, nullptr}}))
      .wait();
  auto events = h.events(false);
  // The detach of another thread is routed (and ignored); nothing after the own one is.
  for (const auto& e : events) EXPECT_FALSE(std::holds_alternative<app::event::Agents>(e));
  EXPECT_EQ(notices(events), std::vector<std::string>{"Session opened in Desktop"});
  // No turn has the id "any"; the takeover ends the wait of whichever turn is asked about.
  auto end = h.session->results().take("any", mark);
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<TurnResults::Elsewhere>(*end));
  auto ready = dovek_chat::session::session_testing::wait_for(h, h.session->wait_ready());
  EXPECT_EQ(ready.error().message, "Session opened in Desktop");
}

TEST(Recover, WithoutAReopenerALostConnectionEndsTheSession) {
  Harness h(/*desktop=*/false, /*ready=*/false);
  dovek_chat::session::recover::Opened opened{
      dovek_chat::session::session_testing::info("t1"), *h.client, std::move(h.notifications), {}};
  // Not waited for here: the routing goes on until the server hangs up.
  auto task = dovek_async::spawn(
      h.rt.executor(), dovek_chat::session::recover::run({opened_with(std::move(opened)), std::nullopt,
                                                          dovek_tui::server_session::reach::Daemon{"1"},
                                                          dovek_chat::session::route::RouteState{h.session, nullptr}}));
  // Waiting for readiness first makes the hang-up hit an established session rather than one still
  // opening.
  auto ready = dovek_chat::session::session_testing::wait_for(h, h.session->wait_ready());
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->thread_id, "t1");
  h.server->hang_up();
  task.wait();
  auto events = h.events(false);
  ASSERT_FALSE(events.empty());
  // The suggestion is withdrawn before any reopening is tried, so this event comes ahead of the
  // notice.
  EXPECT_TRUE(std::holds_alternative<app::event::SuggestionWithdrawn>(events[0]));
  EXPECT_EQ(notices(events), std::vector<std::string>{"The connection to the Dovek server was lost."});
}

TEST(Recover, TheOpeningsReachWinsOverTheInputs) {
  Harness h(/*desktop=*/false, /*ready=*/false);
  dovek_chat::session::recover::Opened opened{
      dovek_chat::session::session_testing::info("t1"), *h.client, std::move(h.notifications), {}};
  // Disagrees with the inputs below, which say `Daemon{"1"}`, so the displayed text shows which of
  // the two was used.
  opened.reach = dovek_tui::server_session::reach::TerminalOnly{"--no-daemon"};
  auto task = dovek_async::spawn(
      h.rt.executor(), dovek_chat::session::recover::run({opened_with(std::move(opened)), std::nullopt,
                                                          dovek_tui::server_session::reach::Daemon{"1"},
                                                          dovek_chat::session::route::RouteState{h.session, nullptr}}));
  auto ready = dovek_chat::session::session_testing::wait_for(h, h.session->wait_ready());
  ASSERT_TRUE(ready);
  EXPECT_EQ(dovek_tui::server_session::display(ready->reach), "this terminal only (--no-daemon)");
  // Without a reopener the hang-up ends the task, which lets the wait return.
  h.server->hang_up();
  task.wait();
}

// The recovery of a session first opened on connection "t1" of the harness, on the daemon.
dovek_async::TaskHandle<void> recover_on_daemon(Harness& h, dovek_chat::session::recover::Reopener reopener) {
  // Moves the harness's notifications away, so a harness can serve one such call.
  dovek_chat::session::recover::Opened first{
      dovek_chat::session::session_testing::info("t1"), *h.client, std::move(h.notifications), {}};
  return dovek_async::spawn(
      h.rt.executor(), dovek_chat::session::recover::run({opened_with(std::move(first)), std::move(reopener),
                                                          dovek_tui::server_session::reach::Daemon{"1"},
                                                          dovek_chat::session::route::RouteState{h.session, nullptr}}));
}

// The daemon still runs the turn whose wait the lost connection ended, and replays it on the new
// connection: the chat follows it there as a turn it did not start, since no wait of its own
// takes that turn's events any more.
TEST(Recover, ATurnTheDaemonStillRunsIsFollowedOnTheNewConnection) {
  Harness h(/*desktop=*/false, /*ready=*/false);
  // A second connection made of two joined ends: one goes to the new client, the other to the fake
  // server that can hang it up.
  auto [frames, peer] = dovek_client::transport::Frames::pair(h.rt.executor());
  auto second = dovek_client::SessionClient::create(h.rt.executor(), std::move(frames));
  dovek_client::client_testing::FakeServer second_server(h.rt, std::move(peer));
  dovek_chat::session::recover::Opened again{
      dovek_chat::session::session_testing::info("t1"), second.client, std::move(second.notifications), {}};
  v1::Notification replayed;
  auto& started = replayed.set_turn_started();
  started.thread_id = "t1";
  // The same id the chat claims as its own turn before the loss. Unless `run` clears that claim,
  // the replayed events would count as the chat's own.
  started.turn_id = "T1";
  started.set_user_message().text = "first";
  // Buffered events are routed ahead of live ones, so the start of the turn is seen before its
  // text.
  again.buffered.push_back(replayed);
  v1::Notification so_far;
  auto& text = so_far.set_turn_event_notification();
  text.thread_id = "t1";
  text.turn_id = "T1";
  text.event.emplace().set_assistant_text().text = "Slow turn 0 started.";
  again.buffered.push_back(so_far);
  int reopened = 0;
  // `again` is moved out by the first call, so a second one must not use it. The refusal also ends
  // `run` after the second hang-up.
  dovek_chat::session::recover::Reopener reopener = [&](std::string, v1::Backend, std::optional<std::string>) {
    return ++reopened == 1 ? opened_with(std::move(again)) : refused();
  };
  auto task = recover_on_daemon(h, reopener);
  ASSERT_TRUE(dovek_chat::session::session_testing::wait_for(h, h.session->wait_ready()));
  // The chat's own turn runs when the connection goes.
  h.on_loop([&] { h.session->own_turn("T1", /*pending=*/false); });
  h.server->hang_up();
  std::vector<app::event::AppEvent> events;
  // Events are gathered over several polls, as one poll may see just the first of them.
  // `ForeignTurn` is awaited because it comes last: notice, turn started, turn event.
  ASSERT_TRUE(dovek_testing::wait_until(
      [&] {
        for (auto& e : h.events(false)) events.push_back(std::move(e));
        return std::ranges::any_of(events,
                                   [](const auto& e) { return std::holds_alternative<app::event::ForeignTurn>(e); });
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(notices(events), std::vector<std::string>{std::string(dovek_chat::session::recover::kOpenAgain)});
  std::vector<std::string> foreign;
  for (const auto& e : events) {
    EXPECT_FALSE(std::holds_alternative<app::event::TurnEvent>(e)) << "an event of no wait";
    if (const auto* s = std::get_if<app::event::ForeignTurnStarted>(&e)) foreign.push_back("started " + s->turn_id);
    if (const auto* t = std::get_if<app::event::ForeignTurn>(&e)) foreign.push_back("event " + t->turn_id);
  }
  // Both replayed events arrive once, in order, under the id that was the chat's own before the
  // loss.
  EXPECT_EQ(foreign, (std::vector<std::string>{"started T1", "event T1"}));
  // The claim on "T1" is gone, and no new pending turn took its place.
  EXPECT_EQ(h.on_loop([&] { return h.session->own(); }), OwnTurn{});
  // The second loss meets the refusing reopener, so `run` returns and the wait below ends.
  second_server.hang_up();
  task.wait();
}

// The reopening takes a while (the daemon backs off, then starts again): a request made
// meanwhile, such as a prompt typed after the loss, waits for the new connection and goes there,
// rather than going to the lost one and failing.
TEST(Recover, ARequestMadeWhileTheSessionOpensAgainGoesToTheNewConnection) {
  Harness h(/*desktop=*/false, /*ready=*/false);
  auto [frames, peer] = dovek_client::transport::Frames::pair(h.rt.executor());
  auto second = dovek_client::SessionClient::create(h.rt.executor(), std::move(frames));
  dovek_client::client_testing::FakeServer second_server(h.rt, std::move(peer));
  // Holds the reopening open until the test has looked at the state in between.
  auto gate = std::make_shared<dovek_async::Wakeup>(h.rt.executor());
  // Atomic because the task's side counts it up while the test's thread polls it.
  std::atomic<int> reopened = 0;
  dovek_chat::session::recover::Reopener reopener = [&](std::string, v1::Backend, std::optional<std::string>) {
    if (++reopened > 1) return refused();
    // The new session is named "t2", so the thread id tells the new connection from the lost "t1".
    return opened_after(
        gate, {dovek_chat::session::session_testing::info("t2"), second.client, std::move(second.notifications), {}});
  };
  auto task = recover_on_daemon(h, reopener);
  ASSERT_TRUE(dovek_chat::session::session_testing::wait_for(h, h.session->wait_ready()));
  h.server->hang_up();
  // `reopen` withdraws the readiness before it calls the reopener, so once the count is 1 the
  // state checked next is already set.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return reopened.load() == 1; }, std::chrono::seconds(5)));
  EXPECT_TRUE(h.on_loop([&] { return std::holds_alternative<readiness::NotYet>(h.session->ready().get().first); }))
      << "the lost connection is still offered";
  // Whichever runs first, this request or the gate, the answer is the new connection, since the
  // lost one is no longer offered.
  auto waiting = dovek_async::spawn(h.rt.executor(), h.session->wait_ready());
  h.on_loop([&] { gate->notify(); });
  auto ready = waiting.wait();
  ASSERT_TRUE(ready) << ready.error().message;
  EXPECT_EQ(ready->thread_id, "t2");
  second_server.hang_up();
  task.wait();
}

TEST(RouteLoop, ReadsTheToolsWhenAskedAndGoesOnAfterAFailedRead) {
  Harness h(/*desktop=*/false, /*ready=*/false);
  dovek_chat::session::recover::Opened opened{
      dovek_chat::session::session_testing::info("t1"), *h.client, std::move(h.notifications), {}};
  auto task = dovek_async::spawn(
      h.rt.executor(), dovek_chat::session::recover::run({opened_with(std::move(opened)), std::nullopt,
                                                          dovek_tui::server_session::reach::Daemon{"1"},
                                                          dovek_chat::session::route::RouteState{h.session, nullptr}}));
  (void)dovek_chat::session::session_testing::wait_for(h, h.session->wait_ready());
  // Asks the routing loop for a read of the tools; the request it sends is picked up next.
  h.on_loop([&] { h.session->tools().wake(); });
  auto r = h.request();
  ASSERT_TRUE(r && r->thread_tools_read_request());
  EXPECT_EQ(r->thread_tools_read_request()->thread_id, "t1");
  // The reply has the wrong kind, so this read fails while the connection stays up.
  h.server->accept(r->id);  // not a tool list
  // A second request after this wake shows that the failed read did not stop the loop.
  h.on_loop([&] { h.session->tools().wake(); });
  r = h.request();
  ASSERT_TRUE(r && r->thread_tools_read_request());
  v1::Response tools;
  auto& t = tools.set_thread_tools();
  // Any revision would do; the poll below looks for this number to know that the reply was stored.
  t.revision = 4;
  t.set_discovering();
  h.reply(r->id, std::move(tools));
  // The reply is handled on the loop some time after it is sent, so the state is polled, and read
  // there because the loop owns it.
  EXPECT_TRUE(dovek_testing::wait_until([&] {
    return h.on_loop([&] {
      const auto state = h.session->tools().state();
      return state.latest && state.latest->revision == 4u;
    });
  }));
  h.server->hang_up();
  task.wait();
}

}  // namespace
}  // namespace dovek_chat::session
