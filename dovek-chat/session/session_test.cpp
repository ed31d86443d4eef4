/*
 * Runs a session against a scripted server and checks which requests leave it and how its turns
 * end. A test spawns a start, takes the next request with `h.request()`, answers it by its id,
 * then looks at the following request or at the task's result. Turn ends and lost connections are
 * posted straight to the session's results on its loop. The session works concurrently with the
 * test thread, so `settle()` or `wait_until` comes before a check that nothing more was sent or
 * that state has changed. The checks of messages and import ids come first and need no session.
 */
#include "dovek-chat/session/session.h"

#include <gtest/gtest.h>

#include <chrono>

#include "dovek-chat/session/route.h"
#include "dovek-chat/session/session_testing.h"
#include "formats/digest.h"
#include "testing/wait_until.h"

namespace dovek_chat::session {
namespace {

using dovek_chat::session::session_testing::Harness;
namespace v1 = dovek_protocol::v1;

// In the lowercase hyphenated form that `check_message` demands. It serves as message id, as input
// id of the turn and as the namespace of the import ids.
constexpr const char* kId = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";

// Byte i is (7i + 3) mod 256: 3, 10, 17, up to 255 at index 36, then 6. As 7 is odd, 256 different
// values pass before the pattern repeats, so a piece shifted by a few bytes changes the content
// and its digest.
Attachment file(std::string name, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xff);
  return {std::move(name), "image/png", std::move(bytes)};
}

TEST(TurnStartChecks, RefuseBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::string id;
    std::vector<size_t> sizes;
    // Kept as a plain number so that the table can hold a value outside the known backends, such
    // as 9.
    std::optional<int32_t> backend;
    std::optional<std::string> refusal;
  };
  // The size rows sit on both sides of the limit: ten files of 5,242,880 bytes make exactly
  // 52,428,800 and pass, and one byte more is refused. Backend 2 is refused only with a file,
  // while the unknown 9 is let through.
  const Case cases[] = {
      {"canonical id", kId, {}, std::nullopt, std::nullopt},
      {"capital digits", "3F2B8C1E-9A4D-4E6F-8B7A-1C2D3E4F5A6B", {}, std::nullopt, "The message ID is invalid"},
      {"braces", std::string("{") + kId + "}", {}, std::nullopt, "The message ID is invalid"},
      {"no hyphens", "3f2b8c1e9a4d4e6f8b7a1c2d3e4f5a6b", {}, std::nullopt, "The message ID is invalid"},
      {"ten", kId, std::vector<size_t>(10, 1), 1, std::nullopt},
      {"eleven", kId, std::vector<size_t>(11, 1), 1, "A message can carry at most 10 attachments"},
      {"exactly 50 MiB", kId, std::vector<size_t>(10, 5'242'880), 1, std::nullopt},
      {"a byte more",
       kId,
       {5'242'880, 5'242'880, 5'242'880, 5'242'880, 5'242'880, 5'242'880, 5'242'880, 5'242'880, 5'242'880, 5'242'881},
       1,
       "This message's attachments are larger than 50 MiB together"},
      {"external agent with a file", kId, {1}, 2, "Attachments are not supported in external agent sessions"},
      {"external agent, text only", kId, {}, std::nullopt, std::nullopt},
      {"a backend number this program does not know, with a file", kId, {1}, 9, std::nullopt},
  };
  for (const auto& c : cases) {
    Message m{c.id, "hi", {}};
    // The content does not matter to these checks, just the number of attachments and their sizes.
    for (size_t s : c.sizes) m.attachments.push_back({"f", "image/png", std::string(s, 'x')});
    auto refused = check_message(m, c.backend ? std::optional(v1::Backend{*c.backend}) : std::nullopt);
    if (c.refusal) {
      ASSERT_TRUE(refused) << c.name;
      EXPECT_EQ(refused->message, *c.refusal) << c.name;
    } else {
      EXPECT_FALSE(refused) << c.name;
    }
  }
}

TEST(TurnStartChecks, ImportIdsDependOnlyOnTheMessageAndTheIndex) {
  EXPECT_EQ(import_id(kId, 0), import_id(kId, 0));
  // The index is part of the hashed name, so two files of one message do not collide, while
  // sending the same message again gives the same ids.
  EXPECT_NE(import_id(kId, 0), import_id(kId, 1));
  EXPECT_EQ(import_id(kId, 0).size(), 36u);
  // In the 36-character form, index 14 follows eight digits, a hyphen, four digits and a hyphen:
  // it is the version digit, 5 for a name-based SHA-1 UUID.
  EXPECT_EQ(import_id(kId, 0)[14], '5');
}

struct TurnStartTest : ::testing::Test {
  Harness h;
  // Gives the session a thread with complete settings, including the backend kind that
  // `check_message` reads once a message has attachments.
  void SetUp() override {
    auto i = dovek_chat::session::session_testing::info();
    auto& s = i.settings.emplace();
    s.model = "m";
    s.speed = v1::Speed::Standard;
    s.mode = v1::SessionMode::Default;
    s.profile = v1::SessionProfile::Default;
    s.backend = v1::Backend::Velmora;
    h.session->moved_to(*h.client, i, dovek_tui::server_session::reach::Daemon{"0.1.116"});
  }
  // `received` is the total the server holds of the attachment so far, not the size of the last
  // piece: 262,144 and then 300,000 for a file of two pieces.
  void progress(uint64_t id, int64_t received) {
    v1::Response r;
    r.set_attachment_import_progress().received_bytes = received;
    h.reply(id, std::move(r));
  }
  void ready(uint64_t id, const v1::AttachmentImportMetadata& m) {
    v1::Response r;
    r.set_attachment_import_ready().metadata = m;
    h.reply(id, std::move(r));
  }
  // Answers turn starts, compactions and shell runs alike: each is a turn whose server id comes
  // back in this reply.
  void started(uint64_t id, std::string turn) {
    v1::Response r;
    r.set_turn_start_response().turn_id = std::move(turn);
    h.reply(id, std::move(r));
  }
  // An end without a failure is a completed turn, so the waiting start returns no failure.
  void completed(std::string turn) {
    // The route is what turns the daemon's notification into the turn's result.
    h.on_loop([&] { h.session->results().post(TurnEnd{std::move(turn), std::nullopt}); });
  }
  // The start runs on the runtime while the test thread plays the server. Waiting on the handle
  // before the requests are answered would block the test.
  dovek_async::TaskHandle<std::optional<Failure>> start(Message m, dovek_client::cancel::Cancellation c = {}) {
    return dovek_async::spawn(h.rt.executor(), h.session->start_turn(std::move(m), std::move(c)));
  }
};

TEST_F(TurnStartTest, UploadsEachAttachmentInPiecesThenStartsTheTurn) {
  Message m{kId, "look", {file("empty.png", 0), file("big.png", 300'000), file("held.png", 10)}};
  // Copied before `start` takes the message over, to compare with the bytes the server receives.
  const auto big = m.attachments[1];
  auto task = start(m);
  // The empty one: begun and finished, nothing written.
  auto r = h.request();
  ASSERT_TRUE(r && r->attachment_import_begin_request());
  EXPECT_EQ(r->attachment_import_begin_request()->import_id, import_id(kId, 0));
  auto meta0 = *r->attachment_import_begin_request()->metadata;
  EXPECT_EQ(meta0.sha256, dovek_formats::sha256_hex(""));
  progress(r->id, 0);
  r = h.request();
  ASSERT_TRUE(r && r->attachment_import_finish_request());
  ready(r->id, meta0);
  // The big one in two pieces.
  r = h.request();
  auto meta1 = *r->attachment_import_begin_request()->metadata;
  EXPECT_EQ(meta1.size, 300'000);
  EXPECT_EQ(meta1.sha256, dovek_formats::sha256_hex(big.content));
  progress(r->id, 0);
  std::string received;
  // 300,000 bytes go as one full piece of 262,144 and a rest of 37,856. The next piece leaves
  // after the progress reply confirms the running total.
  for (int64_t end : {262'144, 300'000}) {
    r = h.request();
    ASSERT_TRUE(r && r->attachment_import_write_request());
    // The offset equals the bytes already received: 0, then 262,144.
    EXPECT_EQ(r->attachment_import_write_request()->offset, static_cast<int64_t>(received.size()));
    received += r->attachment_import_write_request()->content;
    progress(r->id, end);
  }
  EXPECT_EQ(received, big.content);
  r = h.request();
  ready(r->id, meta1);
  // The server holds the last one whole already: no write.
  r = h.request();
  auto meta2 = *r->attachment_import_begin_request()->metadata;
  // The reply to the begin request already reports 10 of 10 bytes, so the next request is the
  // finish.
  progress(r->id, 10);
  r = h.request();
  ASSERT_TRUE(r && r->attachment_import_finish_request());
  ready(r->id, meta2);
  r = h.request();
  ASSERT_TRUE(r && r->turn_start_request());
  const auto& input = *r->turn_start_request()->input;
  EXPECT_EQ(input.id, kId);
  EXPECT_EQ(input.text, "look");
  ASSERT_EQ(input.attachments.size(), 3u);
  EXPECT_EQ(input.attachments[2].import_id, import_id(kId, 2));
  // Until the server answers, the turn is known by its input id and marked pending. The reply
  // replaces this with the server's id and clears the mark.
  EXPECT_EQ(h.on_loop([&] { return h.session->own(); }), (OwnTurn{kId, true}));
  started(r->id, "T");
  EXPECT_TRUE(dovek_testing::wait_until([&] {
    return h.on_loop([&] { return h.session->own(); }) == OwnTurn{"T", false};
  })) << "the turn is not known by its id";
  EXPECT_TRUE(h.session->turn_running());
  completed("T");
  EXPECT_FALSE(task.wait());
  EXPECT_FALSE(h.session->turn_running());
}

TEST_F(TurnStartTest, AWrongProgressFailsAndCancelsTheImports) {
  auto task = start(Message{kId, "x", {file("a.png", 100)}});
  auto r = h.request();
  progress(r->id, 0);
  r = h.request();
  ASSERT_TRUE(r && r->attachment_import_write_request());
  // The whole 100-byte file went in one piece, so a total of 99 contradicts what was sent and the
  // upload fails.
  progress(r->id, 99);
  auto cancel = h.request();
  ASSERT_TRUE(cancel && cancel->attachment_import_cancel_request());
  // The cancel request names the message's input id rather than a single import id.
  EXPECT_EQ(cancel->attachment_import_cancel_request()->input_id, kId);
  h.server->accept(cancel->id);
  auto failure = task.wait();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, "The Dovek server could not do that; try again.");
}

TEST_F(TurnStartTest, CancellingDuringTheUploadStartsNoTurn) {
  dovek_client::cancel::Cancellation cancel;
  auto task = start(Message{kId, "x", {file("a.png", 100)}}, cancel);
  auto r = h.request();
  ASSERT_TRUE(r && r->attachment_import_begin_request());
  // The begin request is still unanswered here. The start must end without that reply, and without
  // a failure, because no turn has begun.
  cancel.cancel();
  EXPECT_FALSE(task.wait());
  auto next = h.request();
  ASSERT_TRUE(next && next->attachment_import_cancel_request());
  h.server->accept(next->id);
  dovek_client::client_testing::settle();
  // After the cancel request nothing follows, in particular no turn start.
  EXPECT_FALSE(h.server->take_ready());
}

TEST_F(TurnStartTest, CancellingAfterTheStartInterruptsOnceAndKeepsTheTurnsOutcome) {
  dovek_client::cancel::Cancellation cancel;
  auto task = start(Message{kId, "x", {}}, cancel);
  auto r = h.request();
  ASSERT_TRUE(r && r->turn_start_request());
  started(r->id, "T");
  // Cancelled once the start is answered, not while it may still be in flight.
  ASSERT_TRUE(dovek_testing::wait_until([&] {
    return h.on_loop([&] { return h.session->own(); }) == OwnTurn{"T", false};
  }));
  cancel.cancel();
  auto interrupt = h.request();
  ASSERT_TRUE(interrupt && interrupt->turn_interrupt_request());
  EXPECT_EQ(interrupt->turn_interrupt_request()->turn_id, "T");
  h.server->accept(interrupt->id);
  // A second cancellation while the turn is being stopped must not send another interrupt; the
  // last check of this test proves it.
  cancel.cancel();
  // The interrupt's acceptance does not end the wait. The turn's own end does, and its failure is
  // what the start returns.
  h.on_loop([&] { h.session->results().post(TurnEnd{"T", Failure::ordinary("stopped")}); });
  auto failure = task.wait();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, "stopped");
  dovek_client::client_testing::settle();
  EXPECT_FALSE(h.server->take_ready());
}

// Given up before the daemon answered the start, the turn ends at once as cancelled; once the
// answer names a turn, that turn is asked once to stop.
TEST_F(TurnStartTest, CancellingBeforeTheStartIsAnsweredEndsAtOnceAndStopsTheTurnItStarted) {
  const struct {
    const char* name;
    bool started;
  } cases[] = {{"started", true}, {"not started", false}};
  // Both cases use one session and one message id, so the second start also shows that a given-up
  // turn no longer holds the line of turns.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dovek_client::cancel::Cancellation cancel;
    auto task = start(Message{kId, "x", {}}, cancel);
    auto r = h.request();
    ASSERT_TRUE(r && r->turn_start_request());
    cancel.cancel();
    ASSERT_TRUE(dovek_testing::wait_until([&] { return task.is_finished(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(task.wait());
    // No longer pending: otherwise `take_started` could claim the next uncaused start, perhaps
    // another viewer's, as this client's turn.
    EXPECT_EQ(h.on_loop([&] { return h.session->own(); }), (OwnTurn{kId, false}));
    dovek_client::client_testing::settle();
    EXPECT_FALSE(h.server->take_ready()) << "no turn is named yet";
    if (!c.started) {
      // This reply carries no turn id, so there is nothing to interrupt.
      h.server->accept(r->id);
      dovek_client::client_testing::settle();
      EXPECT_FALSE(h.server->take_ready());
      continue;
    }
    started(r->id, "T");
    auto interrupt = h.request();
    ASSERT_TRUE(interrupt && interrupt->turn_interrupt_request());
    EXPECT_EQ(interrupt->turn_interrupt_request()->thread_id, "t1");
    EXPECT_EQ(interrupt->turn_interrupt_request()->turn_id, "T");
    h.server->accept(interrupt->id);
    dovek_client::client_testing::settle();
    EXPECT_FALSE(h.server->take_ready()) << "asked once";
    // The late reply must not mark the session as running, since nobody here follows that turn.
    EXPECT_FALSE(h.session->turn_running());
  }
}

TEST_F(TurnStartTest, AStartAnsweredWithSomethingElseIsNoTurn) {
  auto task = start(Message{kId, "x", {}});
  auto r = h.request();
  // A bare acceptance names no turn to wait for, so the start fails instead of waiting for a
  // result that cannot come.
  h.server->accept(r->id);
  auto failure = task.wait();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, "The Dovek server did not start the turn");
  EXPECT_EQ(h.session->own(), (OwnTurn{kId, false}));
}

TEST_F(TurnStartTest, ALostConnectionEndsTheWaitingTurn) {
  auto task = start(Message{kId, "x", {}});
  auto r = h.request();
  started(r->id, "T");
  // Lets the reply be taken up first, so that the loss meets a start already waiting for its
  // turn's result.
  dovek_client::client_testing::settle();
  h.on_loop([&] { h.session->results().connection_lost(); });
  auto failure = task.wait();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, "The connection to the Dovek server was lost.");
}

// The loss is posted before the reply to the start is taken up: the turn still ends.
TEST_F(TurnStartTest, AConnectionLostWhileTheStartIsAnsweredEndsTheTurn) {
  auto task = start(Message{kId, "x", {}});
  auto r = h.request();
  ASSERT_TRUE(r && r->turn_start_request());
  // Nobody waits for a result yet. The start must notice this earlier loss by the mark of the
  // results taken before its request, the `since` of `turn_result`; otherwise it would wait on for
  // a turn whose end never arrives.
  h.on_loop([&] { h.session->results().connection_lost(); });
  started(r->id, "T");
  // Bounded, so that a start that hangs fails the test here instead of blocking it in `wait()`.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return task.is_finished(); }, std::chrono::seconds(5)));
  auto failure = task.wait();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, "The connection to the Dovek server was lost.");
}

// A turn start or a followed turn holds the session until its turn ended, and the next goes in
// the order they asked: the next request leaves only then.
TEST_F(TurnStartTest, TurnsHoldTheSessionOneAtATimeInTheOrderTheyAsked) {
  auto first = start(Message{kId, "first", {}});
  auto r = h.request();
  ASSERT_TRUE(r && r->turn_start_request());
  started(r->id, "T1");
  constexpr const char* kCompact = "5d3c2b1a-0f9e-4d8c-a7b6-c5d4e3f2a1b0";
  constexpr const char* kShell = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  auto compact = dovek_async::spawn(h.rt.executor(), h.session->compact(kCompact, {}));
  // Lets the compaction join the line before the shell run is spawned. Without this pause the two
  // could ask in either order.
  dovek_client::client_testing::settle();
  auto shell = dovek_async::spawn(h.rt.executor(), h.session->run_shell(kShell, "ls", {}));
  dovek_client::client_testing::settle();
  EXPECT_FALSE(h.server->take_ready()) << "the running turn holds the session";
  completed("T1");
  EXPECT_FALSE(first.wait());
  r = h.request();
  ASSERT_TRUE(r && r->thread_compact_request()) << "the one that asked first goes next";
  // The record changes hands when a start gets its turn, not when it asks: it now names the
  // compaction, pending until the server answers.
  EXPECT_EQ(h.on_loop([&] { return h.session->own(); }), (OwnTurn{kCompact, true}));
  started(r->id, "T2");
  dovek_client::client_testing::settle();
  EXPECT_FALSE(h.server->take_ready());
  completed("T2");
  EXPECT_FALSE(compact.wait());
  r = h.request();
  ASSERT_TRUE(r && r->shell_run_request());
  EXPECT_EQ(r->shell_run_request()->command, "ls");
  started(r->id, "T3");
  dovek_client::client_testing::settle();
  completed("T3");
  EXPECT_FALSE(shell.wait());
}

// The session's state is its loop's: builds with assertions refuse a change from anywhere else.
TEST(ServerSessionOnItsLoopDeathTest, AChangeOffTheOwningLoopAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in builds with assertions only";
#endif
  // The child process runs the test anew instead of continuing from a bare fork, which suits code
  // that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Builds the runtime inside the death statement, so its threads exist in the process that is
  // expected to die.
  auto change_elsewhere = [] {
    dovek_async::Runtime rt(1, 1);
    auto [tx, rx] = app::event::channel();
    std::shared_ptr<ServerSession> session;
    // Makes the session on loop 0, which thereby becomes its owner, and waits so that the pointer
    // is set before its use below.
    dovek_async::spawn(
        rt.executor(),
        dovek_async::call(rt.loop(0),
                          [&] {
                            session = std::make_shared<ServerSession>(ServerSession::Options{tx, false, {}});
                          }))
        .wait();
    // Called from the test's thread, not from loop 0, so the ownership assertion must stop the
    // process.
    session->own_turn("x", /*pending=*/true);
  };
  EXPECT_DEATH(change_elsewhere(), "a server session's state was changed off the session's loop");
}

TEST_F(TurnStartTest, ASignInFailureOfADesktopSessionAsksForDesktop) {
  // Uses its own harness because being desktop-managed is fixed when the session is made. The
  // fixture's setup does not reach it, and the message has no attachments.
  Harness desktop(/*desktop=*/true);
  auto task = dovek_async::spawn(desktop.rt.executor(), desktop.session->send_message(Message{kId, "x", {}}, {}));
  auto r = desktop.request();
  v1::Response resp;
  resp.set_turn_start_response().turn_id = "T";
  desktop.reply(r->id, std::move(resp));
  dovek_client::client_testing::settle();
  desktop.on_loop([&] {
    // The sign-in reason together with a desktop-managed session selects the text shown: the user
    // sees `kDesktopSignIn` and not "expired".
    desktop.session->results().post(TurnEnd{"T", Failure::from_reason("expired", v1::TurnFailureReason::SignIn)});
  });
  auto result = task.wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(error_text(result.error()), std::string(kDesktopSignIn));
}

}  // namespace
}  // namespace dovek_chat::session
