/*
 * Feeds hand-built notification frames to a session's Subscribers and checks what the attached
 * clients receive and what state is left behind. The builders make frames for one thread and a
 * chosen turn, and the fixture attaches test clients whose queued frames are read back and emptied
 * by take() or take_kinds(). Each successful attach replaces the viewer before it, raises the
 * revision and yields a new viewer token, so many checks compare those three. The tests on
 * SubscribersTest call the object straight from the test thread. The later ones give it an owning
 * loop, and there changes must run on that loop.
 */
#include "dovek-app-server/subscribers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "async/awaitable.h"
#include "async/loop.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/client_testing.h"
#include "formats/uuid.h"

namespace dovek_app_server {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_app_server::server_testing::TestClient;
using dovek_app_server::subscribers::Subscribers;
using dovek_app_server::subscribers::Watcher;
namespace transport = dovek_app_server::transport;

v1::ServerFrame frame(v1::Notification n) {
  v1::ServerFrame f;
  f.set_notification() = std::move(n);
  return f;
}

// Without `user_text` the frame carries no user message, and such a turn leaves the activity title
// as it was. Without `at_ms` the start time stays unset.
v1::ServerFrame turn_started(const std::string& turn, std::optional<std::string> user_text = std::nullopt,
                             std::optional<uint64_t> at_ms = std::nullopt) {
  v1::Notification n;
  auto& s = n.set_turn_started();
  s.thread_id = "thread-1";
  s.turn_id = turn;
  s.created_at_unix_ms = at_ms;
  if (user_text) s.set_user_message().text = *user_text;
  return frame(std::move(n));
}

// One delta of assistant text. `turn` matters: text for a turn other than the running one is not
// logged for replay.
v1::ServerFrame assistant(const std::string& turn, const std::string& text) {
  v1::Notification n;
  auto& e = n.set_turn_event_notification();
  e.thread_id = "thread-1";
  e.turn_id = turn;
  e.event.emplace().set_assistant_text().text = text;
  return frame(std::move(n));
}

v1::ServerFrame tool_start(const std::string& turn, const std::string& call) {
  v1::Notification n;
  auto& e = n.set_turn_event_notification();
  e.turn_id = turn;
  e.event.emplace().set_tool_call_start().call_id = call;
  return frame(std::move(n));
}

v1::ServerFrame completed(const std::string& turn) {
  v1::Notification n;
  n.set_turn_completed().turn_id = turn;
  return frame(std::move(n));
}

// A frame that belongs to no turn. Targeted sends accept it, and it is not replayed to a later
// viewer, so the tests use it as a plain live frame and as an end marker.
v1::ServerFrame resolved(const std::string& id) {
  v1::Notification n;
  n.set_approval_resolved().approval_id = id;
  return frame(std::move(n));
}

v1::ThreadStarted thread_info() {
  v1::ThreadStarted s;
  s.thread.emplace().thread_id = "thread-1";
  s.thread->session_id = "saved-1";
  return s;
}

// The flags default to a viewer that is neither local nor native and answers nothing, so a test
// sets just the one it is about.
Watcher named(std::string name, bool local = false, bool native = false, bool answers = false) {
  return {.name = std::move(name), .answers_user_input = answers, .local_interactive = local, .native = native};
}

class SubscribersTest : public ::testing::Test {
 protected:
  // add() takes `started` by reference and writes the new viewer token into it, which is why the
  // token is read back after the call. The result is empty if no token was set.
  std::string attach(TestClient& client, uint64_t id, Watcher w) {
    auto started = thread_info();
    subs.add(id, client.outbound(), std::move(w), started);
    return started.thread->viewer_token.value_or("");
  }

  // Declared before `subs`, so it is destroyed after it. The clients are locals of the test bodies
  // and go before both.
  dovek_async::Runtime rt{1, 1};
  Subscribers subs;
};

TEST_F(SubscribersTest, ALateViewerIsShownTheRunningTurnThenLiveEvents) {
  subs.send(turn_started("u1", "Fix the build"));
  // Neighbouring text deltas of one turn are joined in the log: "Look" and "ing" are replayed as
  // the single event "Looking".
  subs.send(assistant("u1", "Look"));
  subs.send(assistant("u1", "ing"));
  subs.send(assistant("u0", "another turn's"));  // delivered to nobody, not logged
  subs.send(tool_start("u1", "c1"));

  TestClient late(rt.executor());
  const auto token = attach(late, 1, named("late"));
  EXPECT_TRUE(dovek_formats::is_canonical_uuid(token)) << token;
  subs.send(assistant("u1", "live"));
  auto got = late.take();
  // Three deltas went to the running turn, yet five frames arrive: the thread, the turn's start,
  // the joined text, the tool call, and then the live delta. The text for u0 is absent.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].notification()->thread_started()->thread->viewer_token, token);
  EXPECT_EQ(got[1].notification()->turn_started()->turn_id, "u1");
  EXPECT_EQ(got[2].notification()->turn_event_notification()->event->assistant_text()->text, "Looking");
  EXPECT_EQ(got[3].notification()->turn_event_notification()->event->tool_call_start()->call_id, "c1");
  EXPECT_EQ(got[4].notification()->turn_event_notification()->event->assistant_text()->text, "live");
  EXPECT_EQ(subs.viewer_token(), token);

  // After the turn ends, a newcomer is shown only the thread.
  subs.send(completed("u1"));
  TestClient between(rt.executor());
  attach(between, 2, named("between"));
  EXPECT_EQ(between.take_kinds(), std::vector<std::string>{"ThreadStarted"});
}

TEST_F(SubscribersTest, ASecondViewerTakesTheSessionAndTheFirstIsTold) {
  TestClient a(rt.executor()), b(rt.executor());
  const auto first = attach(a, 1, named("Terminal"));
  EXPECT_EQ(subs.revision(), 1u);
  // Empties the queue of the first ThreadStarted, so that the next take() holds just what the
  // second attach caused.
  a.take();
  const auto second = attach(b, 2, named("Velmora Desktop"));
  EXPECT_EQ(subs.revision(), 2u);
  auto told = a.take();
  ASSERT_EQ(told.size(), 1u);
  const auto* detached = told[0].notification()->thread_detached();
  ASSERT_NE(detached, nullptr);
  EXPECT_EQ(detached->thread_id, "thread-1");
  EXPECT_EQ(detached->viewer, "Velmora Desktop");
  EXPECT_NE(first, second);
  // A token stops working as soon as another attach succeeds, even though its client did nothing
  // itself.
  EXPECT_FALSE(subs.can_reconnect(first));
  EXPECT_TRUE(subs.can_reconnect(second));
  EXPECT_TRUE(subs.contains(2));
  EXPECT_FALSE(subs.contains(1));

  // Live events reach only the new viewer.
  subs.send(resolved("x"));
  EXPECT_TRUE(a.take().empty());
  EXPECT_EQ(b.take_kinds(), (std::vector<std::string>{"ThreadStarted", "ApprovalResolved"}));

  // The same connection attaching again is sent no detach, and still moves the revision.
  const auto third = attach(b, 2, named("Velmora Desktop"));
  EXPECT_EQ(subs.revision(), 3u);
  EXPECT_EQ(b.take_kinds(), std::vector<std::string>{"ThreadStarted"});
  EXPECT_FALSE(subs.can_reconnect(second));
  EXPECT_TRUE(subs.can_reconnect(third));

  subs.remove(1);  // not attached: nothing
  EXPECT_EQ(subs.revision(), 3u);
  subs.remove(2);
  // Removing the current viewer counts as a change, so the revision goes from 3 to 4, while the
  // removal of client 1 above left it at 3.
  EXPECT_EQ(subs.revision(), 4u);
  EXPECT_TRUE(subs.is_empty());
  EXPECT_TRUE(subs.has_been_watched());
  // The last token given out outlives its viewer, so a client whose connection dropped can still
  // come back with it.
  EXPECT_TRUE(subs.can_reconnect(third));
}

TEST_F(SubscribersTest, AClientThatRefusesAFrameIsDetached) {
  TestClient a(rt.executor());
  attach(a, 1, named("a"));
  a.hang_up();
  // The refused frame makes send() return false and drop the viewer in the same call. The revision
  // goes from 1 for the attach to 2 for the detach.
  EXPECT_FALSE(subs.send(resolved("x")));
  EXPECT_TRUE(subs.is_empty());
  EXPECT_EQ(subs.revision(), 2u);
  EXPECT_FALSE(subs.send(resolved("y")));  // nobody: nothing changes
  EXPECT_EQ(subs.revision(), 2u);
}

TEST_F(SubscribersTest, AReplayThatCannotBeQueuedLeavesThePreviousViewer) {
  TestClient a(rt.executor()), broken(rt.executor());
  const auto token = attach(a, 1, named("a"));
  // Hung up before the attach, so the replay itself is refused and not some later live frame.
  broken.hang_up();
  attach(broken, 2, named("b"));
  EXPECT_TRUE(subs.contains(1));
  EXPECT_EQ(subs.viewer_token(), token);
  // The failed attach changes nothing: the token and revision stay, and client 1 gets no
  // ThreadDetached. The old viewer may therefore be replaced only once the newcomer's replay has
  // been queued.
  EXPECT_EQ(subs.revision(), 1u);
  EXPECT_EQ(a.take_kinds(), std::vector<std::string>{"ThreadStarted"});
}

TEST_F(SubscribersTest, TargetedSendsRefuseTurnNotifications) {
  TestClient local(rt.executor());
  attach(local, 1, named("local", /*local=*/true));
  local.take();
  // Client 1 is attached and would take the frame, so the refusal is due to its kind. Turn
  // notifications go through send(), which also keeps the log that late viewers are shown.
  EXPECT_FALSE(subs.send_to(1, turn_started("u1")));
  EXPECT_FALSE(subs.send_to_local_interactive(turn_started("u1")));
  // The kind is allowed here, but no client 2 is attached.
  EXPECT_FALSE(subs.send_to(2, resolved("x")));
  EXPECT_TRUE(subs.send_to(1, resolved("x")));
  EXPECT_TRUE(subs.send_to_local_interactive(resolved("y")));
  // Two frames for five sends: the refused ones left nothing in the queue.
  EXPECT_EQ(local.take_kinds(), (std::vector<std::string>{"ApprovalResolved", "ApprovalResolved"}));
  EXPECT_TRUE(subs.is_local_interactive(1));
  EXPECT_FALSE(subs.is_native_interactive(1));
  EXPECT_TRUE(subs.has_local_interactive_viewer());
  EXPECT_FALSE(subs.answers_user_input());
}

TEST_F(SubscribersTest, NativeAnnouncements) {
  EXPECT_TRUE(subs.announce_native(resolved("x")));  // nobody attached
  TestClient plain(rt.executor()), native(rt.executor());
  attach(plain, 1, named("plain"));
  // An attached viewer that is not native gives false, whereas an empty session gave true above.
  // False therefore means that somebody is watching who cannot be told this way.
  EXPECT_FALSE(subs.announce_native(resolved("x")));
  EXPECT_FALSE(subs.send_to_local_interactive(resolved("x")));
  attach(native, 2, named("native", false, /*native=*/true));
  native.take();
  EXPECT_TRUE(subs.announce_native(resolved("x")));
  EXPECT_EQ(native.take_kinds(), std::vector<std::string>{"ApprovalResolved"});
}

TEST_F(SubscribersTest, ActivityFollowsTheTurns) {
  subs.send(turn_started("u0", std::nullopt, 5'000));  // no user message: no title
  EXPECT_EQ(subs.activity().title, "");
  // The start time is earlier than the 5,000 before it, and the later of the two is kept. Runs of
  // spaces and the line break in the text become single spaces in the title.
  subs.send(turn_started("u1", "Fix   the\nbuild", 4'000));
  const std::string two_byte = "\xc3\xa9";
  std::string long_text;
  for (int i = 0; i < 1'000; ++i) long_text += two_byte;
  subs.send(assistant("u1", long_text));
  subs.send(assistant("other", long_text));  // any turn's text counts
  auto a = subs.activity();
  EXPECT_EQ(a.title, "Fix the build");
  EXPECT_EQ(a.last_turn_started_at, 5'000);
  // Each of the two sends holds 1,000 characters of two bytes, 4,000 bytes in all, of which 2,048
  // are kept. The text of u1 alone would give 2,000, so the other turn's text must have been
  // counted too.
  EXPECT_EQ(a.preview.size(), 2u * 1'024u);
  EXPECT_GT(a.last_event_at, 1'700'000'000);

  subs.send(turn_started("u2", "Something else", 6'000));
  a = subs.activity();
  EXPECT_EQ(a.title, "Fix the build");  // kept
  // A new turn starts with an empty preview, while the title stays that of the first user message.
  EXPECT_EQ(a.preview, "");
  EXPECT_EQ(a.last_turn_started_at, 6'000);
}

TEST_F(SubscribersTest, WaitingForTheViewerToChange) {
  dovek_async::spawn(rt.executor(), subs.wait_detached()).wait();  // nobody attached: at once
  dovek_async::spawn(rt.executor(), subs.wait_local_change()).wait();
  TestClient a(rt.executor()), b(rt.executor());
  attach(a, 1, named("a", /*local=*/true));
  auto detached = dovek_async::spawn(rt.executor(), subs.wait_detached());
  auto local = dovek_async::spawn(rt.executor(), subs.wait_local_change());
  // Client 1 is still attached, so nothing may have ended this wait yet.
  EXPECT_FALSE(detached.is_finished());
  attach(b, 2, named("b", /*local=*/true));  // replaced: the session is not empty, the wait ends
  detached.wait();
  // Both viewers are local, so the flag is the same before and after. The wait ends because the
  // viewer changed.
  local.wait();
  EXPECT_FALSE(subs.is_empty());
}

// Whoever wakes at a change of the viewer reads the viewer it changed to.
TEST_F(SubscribersTest, AWaiterWokenByAChangeReadsIt) {
  TestClient a(rt.executor());
  attach(a, 1, named("a", /*local=*/true));
  // The coroutine gets its own copy of Subscribers, kept in its frame. Copies share one state: the
  // removal made through `subs` below is seen through this one.
  auto body = [](Subscribers subs) -> dovek_async::Async<bool> {
    auto op = subs.wait_local_change();
    co_await std::move(op);
    co_return subs.has_local_interactive_viewer();
  };
  auto seen = dovek_async::spawn(rt.executor(), body(subs));
  // The removal may come before the coroutine starts waiting or after. In the first case the wait
  // ends at once, as nobody is attached, and in both the answer must be false.
  subs.remove(1);
  EXPECT_FALSE(seen.wait());
}

TEST_F(SubscribersTest, AWaitEndsWhenTheSessionsSubscribersGo) {
  // Held by pointer so that it can be destroyed while the wait is still pending.
  auto gone = std::make_unique<Subscribers>();
  TestClient a(rt.executor());
  auto started = thread_info();
  gone->add(1, a.outbound(), named("a"), started);
  auto waiting = dovek_async::spawn(rt.executor(), gone->wait_detached());
  // No viewer was removed or replaced, so destroying the object is what has to end the wait. If it
  // did not, the next line would hang.
  gone.reset();
  waiting.wait();
}

// A connection's reader on its own loop: every frame until one of kind `last`.
dovek_async::Async<void> read_until(transport::OutboundReceiver& in, std::vector<v1::ServerFrame>& out,
                                    std::string last) {
  for (;;) {
    auto reading = in.next();
    auto encoded = co_await std::move(reading);
    // No value means the channel has ended, so the reader stops even if `last` never came.
    if (!encoded) co_return;
    // Decoding starts after the first four bytes. An encoded frame must be at least that long,
    // since substr throws when the start lies past the end.
    auto frame = v1::decode_server_frame(std::string_view(*encoded).substr(4));
    if (!frame) continue;
    out.push_back(std::move(*frame));
    // Checked after the push, so the closing frame is also in `out`. The caller must keep `out`
    // alive and leave it alone until this task has finished.
    if (TestClient::kind_of(out.back()) == last) co_return;
  }
}

// Attaches from the calling connection's loop, as a subscribing request does: on the owner's.
dovek_async::Async<void> attach_from_elsewhere(dovek_async::Loop owner, Subscribers subs, uint64_t id,
                                               transport::Outbound outbound, Watcher watcher,
                                               v1::ThreadStarted& started) {
  // The lambda captures by reference. That holds because this coroutine stays suspended, with its
  // parameters in its frame, until the call on the owner's loop has run. `started` belongs to the
  // caller, who must wait for the task before reading it.
  auto attaching = dovek_async::call(owner, [&] { subs.add(id, outbound, std::move(watcher), started); });
  co_await std::move(attaching);
}

// Deltas of turn u1 sent on the owning loop one handler at a time, so that what other loops ask
// of it runs between two of them; once client 2 is attached, 50 more, then a last frame.
struct Stream {
  explicit Stream(dovek_async::Loop l) : subs(l), loop(l) {}
  Subscribers subs;
  dovek_async::Loop loop;
  // Touched by stream_on alone, which runs on the owning loop, so a plain int will do. `sent` is
  // also read by the test thread and has to be atomic.
  int after = 0;
  std::atomic<int> sent{0};
};

void stream_on(std::shared_ptr<Stream> s) {
  // Relaxed is enough, as this handler is the only writer of the count.
  const int n = s->sent.load(std::memory_order_relaxed);
  (void)s->subs.send(assistant("u1", "d" + std::to_string(n) + ","));
  // Stored after the send and paired with the test's acquire load: a count of 100 means that d0 to
  // d99 have been sent.
  s->sent.store(n + 1, std::memory_order_release);
  // `after` is raised only when client 2 is attached. Attaching runs between two handlers, so the
  // first delta counted is already a live one for that client.
  if (s->subs.contains(2) && ++s->after == 50) {
    (void)s->subs.send(resolved("end"));
    // Nothing is posted again, which ends the stream. The count was stored before the closing
    // frame was sent, so whoever has read that frame sees the final count.
    return;
  }
  // The posted handler holds `s`, so the Stream lives on between two steps.
  dovek_async::post(s->loop, [s] { stream_on(s); });
}

// Frames that carry no assistant text add nothing, so replayed and live text can be compared as
// one string however it was split into events.
std::string texts(const std::vector<v1::ServerFrame>& frames) {
  std::string out;
  for (const auto& f : frames)
    if (const auto* e = f.notification() ? f.notification()->turn_event_notification() : nullptr)
      if (e->event && e->event->assistant_text()) out += e->event->assistant_text()->text;
  return out;
}

// Live frames sent on the owning loop while another connection's loop attaches: the newcomer's
// replay comes first and whole, the live frames follow it with none lost or repeated, and the
// client it replaces is told once, after the last frame it got.
TEST(SubscribersOnTheirLoop, AnAttachFromAnotherLoopIsNeverOvertakenByLiveFrames) {
  dovek_async::Runtime rt{3, 1};
  const auto owner = rt.loop(0);
  auto first = transport::channel(rt.loop(1).executor());
  auto second = transport::channel(rt.loop(2).executor());
  // Filled by the readers on loops 1 and 2, so they are read here only after both readers have
  // been waited for.
  std::vector<v1::ServerFrame> seen_first, seen_second;
  auto reading_first =
      dovek_async::spawn(rt.loop(1).executor(), read_until(first.receiver, seen_first, "ThreadDetached"));
  auto reading_second =
      dovek_async::spawn(rt.loop(2).executor(), read_until(second.receiver, seen_second, "ApprovalResolved"));

  auto stream = std::make_shared<Stream>(owner);
  const auto& subs = stream->subs;
  auto started_first = thread_info();
  dovek_async::spawn(rt.loop(1).executor(),
                     attach_from_elsewhere(owner, subs, 1, first.outbound, named("Terminal"), started_first))
      .wait();
  EXPECT_EQ(subs.revision(), 1u);
  // The turn's start is sent in the same handler, ahead of the first delta. Deltas sent before it
  // would belong to no running turn and be missing from the replay.
  dovek_async::post(owner, [stream] {
    (void)stream->subs.send(turn_started("u1", "Stream the list"));
    stream_on(stream);
  });
  while (stream->sent.load(std::memory_order_acquire) < 100) std::this_thread::yield();
  // At least 100 deltas are out and the stream is still running, so the second attach has text to
  // replay and live frames competing with it.
  auto started_second = thread_info();
  dovek_async::spawn(rt.loop(2).executor(),
                     attach_from_elsewhere(owner, subs, 2, second.outbound, named("Velmora Desktop"), started_second))
      .wait();
  EXPECT_EQ(subs.revision(), 2u);
  EXPECT_TRUE(subs.contains(2));
  EXPECT_FALSE(subs.contains(1));
  reading_second.wait();
  reading_first.wait();

  std::string all;
  // Builds the text expected from the final count: three deltas would give "d0,d1,d2,".
  for (int i = 0; i < stream->sent.load(std::memory_order_acquire); ++i) all += "d" + std::to_string(i) + ",";
  // The newcomer: the thread, the turn so far, then the live frames, the whole text once and in order.
  ASSERT_GE(seen_second.size(), 3u);
  EXPECT_EQ(TestClient::kind_of(seen_second[0]), "ThreadStarted");
  EXPECT_EQ(seen_second[0].notification()->thread_started()->thread->viewer_token, subs.viewer_token());
  EXPECT_EQ(TestClient::kind_of(seen_second[1]), "TurnStarted");
  // Stops one short of the end, because the last frame is the ApprovalResolved that ended the
  // reader.
  for (size_t i = 2; i + 1 < seen_second.size(); ++i) EXPECT_EQ(TestClient::kind_of(seen_second[i]), "TurnEvent") << i;
  EXPECT_EQ(texts(seen_second), all);
  // The replaced client: an unbroken start of the same text, then the detach naming the newcomer.
  ASSERT_GE(seen_first.size(), 3u);
  EXPECT_EQ(TestClient::kind_of(seen_first[0]), "ThreadStarted");
  EXPECT_EQ(TestClient::kind_of(seen_first[1]), "TurnStarted");
  const auto told = texts(seen_first);
  // Client 1 was attached before the turn began, so it got at least the first 100 deltas, each
  // three bytes or longer: 300 bytes or more.
  EXPECT_GE(told.size(), std::string("d0,").size() * 100);
  // Being a prefix of the whole text shows that no delta was lost, repeated or moved. If `told`
  // were longer than `all`, the comparison would fail as well.
  EXPECT_EQ(all.substr(0, told.size()), told);
  const auto* detached = seen_first.back().notification()->thread_detached();
  ASSERT_NE(detached, nullptr);
  EXPECT_EQ(detached->viewer, "Velmora Desktop");
  EXPECT_EQ(detached->thread_id, "thread-1");
  EXPECT_TRUE(subs.can_reconnect(*started_second.thread->viewer_token));
  EXPECT_FALSE(subs.can_reconnect(*started_first.thread->viewer_token));
}

// The state is the owning loop's: builds with assertions refuse a change from anywhere else.
TEST(SubscribersOnTheirLoopDeathTest, AChangeOffTheOwningLoopAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in builds with assertions only";
#endif
  // This style runs the test program anew for the child instead of going on from a bare fork,
  // which matters in a process that has started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The runtime is created inside the statement, so its threads exist in the child. The send comes
  // from the child's test thread and not from loop 0, and the message must appear on its error
  // output.
  EXPECT_DEATH(
      {
        dovek_async::Runtime rt(1, 1);
        Subscribers subs(rt.loop(0));
        (void)subs.send(resolved("x"));
      },
      "off the session's loop");
}

}  // namespace

}  // namespace dovek_app_server
