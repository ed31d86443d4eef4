/*
 * Runs the agents stage loop against a fake server and checks both what it returns and what it
 * drew. The fixture spawns the loop as a coroutine on the harness's executor, while the test
 * thread answers its protocol requests and types keys through a pipe. A test must serve the first
 * pass before typing, because the keys act on the session listed in that reply. Its last key has
 * to let the loop end, since the test then blocks on the result. The event routing test needs none
 * of this and checks a plain mapping.
 */
#include "dovek-chat/app/stage/stage_host.h"
#include "dovek-chat/app/hosting/null_output_testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "async/race.h"
#include "async/task.h"
#include "dovek-chat/app/app.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/session/session_testing.h"
#include "dovek-chat/session/sessions.h"

namespace dovek_chat::app::stage {
namespace {

namespace v1 = dovek_protocol::v1;
using namespace std::chrono_literals;

TEST(StageEvents, SomeEventsCloseTheStage) {
  // A sign-in dialog belongs to the inline screen, so the request is kept for after the stage
  // instead of being handled beneath it.
  EXPECT_EQ(route_event(account::account_auth::AccountDialogRequest{
                nullptr, account::account_auth::AuthPurpose::SignInAgain, account::account_auth::DialogReply(nullptr)}),
            EventRoute::KeepAndClose);
  EXPECT_EQ(route_event(event::ForeignTurnStarted{"t", event::cause::Goal{}}), EventRoute::HandleThenClose);
  EXPECT_EQ(route_event(account::account_auth::AccountChanged{}), EventRoute::HandleThenClose);
  EXPECT_EQ(route_event(event::Wake{}), EventRoute::Drop);
  EXPECT_EQ(route_event(event::TranscriptRepaint{}), EventRoute::Drop);
  EXPECT_EQ(route_event(event::NoticeText{"n"}), EventRoute::Handle);
}

// The stage over a session of the fake daemon, which lists one saved session "old".
struct StageLoopTest : ::testing::Test {
  // Declared first and so destroyed last: the App and the terminal input are built on its
  // executor, and `ctx` holds its session.
  dovek_chat::session::session_testing::Harness h;
  hosting::testing_host::NullOutput null{};
  int null_fd = null.fd;
  // A pipe in place of a keyboard: the input reads keys[0], the tests write to keys[1].
  int keys[2] = {-1, -1};
  // A fixed 100 by 30 size keeps the drawn text independent of the terminal the tests run in.
  Terminal term = Terminal::fixed(null_fd, {.width = 100, .height = 30});
  std::unique_ptr<App> app;
  std::unique_ptr<composer::terminal_input::TerminalInput> input;
  turn::turn_host::SessionContext ctx;
  // The ids handed to `opener` functions, in call order. They add up over several runs within one
  // test.
  std::vector<std::string> opened;

  StageLoopTest() {
    EXPECT_EQ(::pipe(keys), 0);
    auto [tx, rx] = event::channel();
    app = std::make_unique<App>(App::Init{.animate = false}, h.rt.executor(), tx, std::move(rx));
    input = std::make_unique<composer::terminal_input::TerminalInput>(h.rt.executor(), keys[0]);
    ctx.session = h.session;
  }
  ~StageLoopTest() override {
    ctx = {};
    // The input goes before the descriptors are closed, since it was built on keys[0] and must not
    // outlive that end of the pipe.
    input.reset();
    app.reset();
    for (int fd : {keys[0], keys[1]}) ::close(fd);
  }
  // Runs the stage: serves its first pass, then types each of `typed` 300 ms apart; what it
  // closed with.
  // `turn`: opened while a turn runs, whose end it reports.
  std::expected<Closed, std::string> run(OpenSession open, std::vector<std::string> typed,
                                         std::chrono::steady_clock::duration timeout = kOpenTimeout,
                                         std::optional<std::function<bool()>> turn = std::nullopt) {
    // An hour between passes leaves room for just one pass, so the two requests answered below are
    // all that the run has to serve. Passing a `turn` is what sets `during_turn`; without one,
    // `turn_ended` is an empty function.
    Options options{.discover = {},
                    .pass_delay = 1h,
                    .during_turn = turn.has_value(),
                    .turn_ended = turn.value_or(nullptr),
                    .open = std::move(open),
                    .open_timeout = timeout};
    // A named local, not a temporary: the coroutine reaches its captures through this closure,
    // which must therefore live until `task.wait()` returns.
    auto body = [&]() -> dovek_async::Async<std::expected<Closed, std::string>> {
      auto screen = drawing::full_screen::FullScreen::enter(term, null_fd);
      auto op = stage_loop(*app, app->live_turn(), app->background(), term, *input, ctx, options, *screen);
      auto closed = co_await std::move(op);
      // Read while `screen` is still alive, so that leaving the full screen cannot affect what is
      // captured.
      last_frame = frame();
      co_return closed;
    };
    auto task = dovek_async::spawn(h.rt.executor(), body());
    // One pass asks for the live sessions and for the saved ones, and the loop accepts them in
    // either order. Other requests are neither answered nor counted, and if no request arrives the
    // loop gives up.
    for (int answered = 0; answered < 2;) {
      auto r = h.request();
      if (!r) break;
      v1::Response reply;
      if (r->live_sessions_request()) {
        // An empty list of live sessions leaves the saved "old" as the only session to choose.
        reply.set_live_sessions_response();
      } else if (r->session_list_request()) {
        auto& page = reply.set_session_list_response();
        auto& saved = page.sessions.emplace_back();
        saved.session_id = "old";
        saved.cwd = "/work";
        saved.title = "Old work";
      } else {
        continue;
      }
      h.reply(r->id, std::move(reply));
      ++answered;
    }
    for (const auto& keys_now : typed) {
      // Time for the stage to take the replies or the previous key and draw. Keys within one
      // string get no such pause and arrive together.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(::write(keys[1], keys_now.data(), keys_now.size()), static_cast<ssize_t>(keys_now.size()));
    }
    // Returns only once the stage has closed, so `typed` must contain something that closes it,
    // such as a final Esc.
    return task.wait();
  }
  std::string last_frame;
  // The frame the stage drew last.
  std::string frame() {
    std::string out;
    const auto& b = term.previous_buffer();
    // Each screen row becomes one line, so a notice is found in `last_frame` only if it was drawn
    // within a single row.
    for (uint16_t y = 0; y < b.area().height; ++y) {
      for (uint16_t x = 0; x < b.area().width; ++x) out += b.at(x, y).symbol;
      out += "\n";
    }
    return out;
  }
  // Makes an OpenSession that waits for `delay` and then succeeds, or fails with `refusal` if
  // there is one. `refusal` is read after the wait through the closure, so the function object has
  // to outlive the open; in `run` the options hold it that long.
  OpenSession opener(std::optional<std::string> refusal, std::chrono::milliseconds delay = 0ms) {
    return [this, refusal,
            delay](dovek_tui::stage::SessionRef ref) -> dovek_async::Async<std::expected<void, std::string>> {
      // Noted before the wait, so an open that later times out is still counted.
      opened.push_back(ref.session_id);
      auto op = dovek_async::sleep_for(delay);
      co_await std::move(op);
      if (refusal) co_return std::unexpected(*refusal);
      co_return std::expected<void, std::string>{};
    };
  }
};

// Both keys come in a single write and the open takes 500 ms, so the Esc is waiting long before
// the open completes. Had it closed the stage first, `open` would be empty.
TEST_F(StageLoopTest, AnOpenedSessionClosesTheStageAndKeysWaitMeanwhile) {
  // The Esc typed while the session opens is not taken.
  auto closed = run(opener(std::nullopt, 500ms), {"\r\x1b"});
  ASSERT_TRUE(closed) << closed.error();
  ASSERT_TRUE(closed->open);
  EXPECT_EQ(closed->open->session_id, "old");
  EXPECT_EQ(opened, std::vector<std::string>{"old"});
}

TEST_F(StageLoopTest, AFailedOrLateOpenLeavesTheStageOpenWithWhy) {
  struct Case {
    OpenSession open;
    std::string notice;
  };
  // Without an opener of its own the stage asks the session's server, and this session has no
  // way to open another.
  const Case cases[] = {
      {opener("The Dovek server could not open that session."), "The Dovek server could not open that session."},
      {opener(std::nullopt, 10s), std::string(kOpenTimedOut)},
      {nullptr, std::string(dovek_chat::session::sessions::kCannotOpen)}};
  for (const auto& c : cases) {
    // The 10 s open runs into the 100 ms timeout, and the Esc follows 300 ms after Enter, so the
    // notice is already up when the stage closes.
    auto closed = run(c.open, {"\r", "\x1b"}, 100ms);
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_FALSE(closed->open) << c.notice;
    EXPECT_NE(last_frame.find(c.notice), std::string::npos) << last_frame;
  }
  // Two entries for three cases: the refused and the late open each noted "old", while the null
  // opener has nothing to note.
  EXPECT_EQ(opened, (std::vector<std::string>{"old", "old"}));
}

// Opened during a turn the server has not accepted yet, the stage opens no session; once that turn
// has ended, nothing holds the open back.
TEST_F(StageLoopTest, OnlyATurnStillBeingSentHoldsTheOpenBack) {
  // The turn reports that it has not ended, so Enter only brings up the notice and the opener is
  // never called. The Esc then closes the stage without a session.
  auto held = run(opener(std::nullopt), {"\r", "\x1b"}, kOpenTimeout, [] { return false; });
  ASSERT_TRUE(held) << held.error();
  EXPECT_FALSE(held->open);
  EXPECT_NE(last_frame.find(std::string(kStillSending)), std::string::npos) << last_frame;
  EXPECT_TRUE(opened.empty());
  // Enter alone should close the stage here. The Esc makes a wrongly held open end in a failed
  // check instead of a hang.
  auto ended = run(opener(std::nullopt), {"\r", "\x1b"}, kOpenTimeout, [] { return true; });
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_TRUE(ended->open);
  EXPECT_EQ(ended->open->session_id, "old");
}

// "Show more" asks each source that has more saved history for the page after the one it has.
TEST_F(StageLoopTest, ShowMoreFetchesTheNextPageOfSavedSessions) {
  // With an hour between passes, a second page request can only come from the keys typed below,
  // not from the timer.
  Options options{.discover = {}, .pass_delay = 1h, .open = opener(std::nullopt)};
  auto body = [&]() -> dovek_async::Async<std::expected<Closed, std::string>> {
    auto screen = drawing::full_screen::FullScreen::enter(term, null_fd);
    auto op = stage_loop(*app, app->live_turn(), app->background(), term, *input, ctx, options, *screen);
    auto closed = co_await std::move(op);
    last_frame = frame();
    co_return closed;
  };
  auto task = dovek_async::spawn(h.rt.executor(), body());
  std::vector<std::optional<std::string>> asked;  // the cursors of the saved-session pages asked for
  auto answer = [&](const v1::Request& r) {
    v1::Response reply;
    if (r.live_sessions_request()) {
      reply.set_live_sessions_response();
    } else if (const auto* list = r.session_list_request()) {
      asked.push_back(list->before);
      auto& page = reply.set_session_list_response();
      auto& saved = page.sessions.emplace_back();
      saved.session_id = list->before ? "older" : "old";
      saved.cwd = "/work";
      saved.title = list->before ? "Older work" : "Old work";
      // Only the first page carries a cursor. The request that brings "page-2" back as `before`
      // gets the older session and no further cursor.
      if (!list->before) page.next_cursor = "page-2";
    } else {
      return;
    }
    h.reply(r.id, std::move(reply));
  };
  for (int i = 0; i < 2; ++i)
    if (auto r = h.request()) answer(*r);
  std::this_thread::sleep_for(300ms);
  const std::string more = "\x1bOF\r";  // End selects the history row, Enter asks for more
  EXPECT_EQ(::write(keys[1], more.data(), more.size()), static_cast<ssize_t>(more.size()));
  if (auto r = h.request()) answer(*r);
  // The pass's other request, which does not come at all while the stage asks for no page.
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (auto f = h.server->take_ready(); f && f->request()) {
      answer(*f->request());
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Lets the second page be drawn before Esc closes the stage, as `last_frame` is searched for it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(::write(keys[1], "\x1b", 1), 1);
  auto closed = task.wait();
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(asked, (std::vector<std::optional<std::string>>{std::nullopt, "page-2"}));
  EXPECT_NE(last_frame.find("Older work"), std::string::npos) << last_frame;
}

}  // namespace
}  // namespace dovek_chat::app::stage
