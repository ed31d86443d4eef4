/*
 * Runs the account host against a real App, with a fixed 100 by 20 terminal writing to a null
 * descriptor, and checks the transcript text, the account label and the background status. Small
 * drivers replace the sign-in flow with fixed answers, and a pipe takes the place of the keyboard.
 * Tests that open the dialog write one key from a second thread, because block_on holds the test's
 * own thread until the dialog ends.
 */
#include "dovek-chat/app/account/account_auth_host.h"
#include "dovek-chat/app/hosting/null_output_testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-chat/app/account/chat_account.h"
#include "dovek-chat/app/app.h"
#include "dovek-chat/app/composer/terminal_input.h"

#include <thread>

namespace dovek_chat::app::account::account_auth_host {
namespace {

using hosting::testing_host::text_of;

// Member order matters: null must exist before null_fd copies its descriptor and term is built on
// it, and rt, declared first, is destroyed last.
struct AccountHostTest : ::testing::Test {
  dovek_async::Runtime rt{1, 1};
  hosting::testing_host::NullOutput null{};
  int null_fd = null.fd;
  Terminal term = Terminal::fixed(null_fd, {.width = 100, .height = 20});
  std::unique_ptr<App> app;
  turn::turn_host::SessionContext ctx;

  AccountHostTest() {
    // The App takes the only receiver, and tx is handed to both the App and the session, so their
    // events meet in one channel.
    auto [tx, rx] = event::channel();
    app = std::make_unique<App>(App::Init{.animate = false}, rt.executor(), tx, std::move(rx));
    ctx.session = std::make_shared<dovek_chat::session::ServerSession>(
        dovek_chat::session::ServerSession::Options{.events = tx, .desktop_managed = false, .resumed = {}});
  }
  // The fixture lets go of the session before the App that holds the receiving end, and both go
  // while the terminal and the runtime still exist.
  ~AccountHostTest() override {
    ctx.session.reset();
    app.reset();
  }
  // Blank lines are left out, so expectations compare text only and do not depend on spacing
  // between blocks.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& l : app->conversation().transcript().lines)
      if (auto t = text_of(l); !t.empty()) out.push_back(t);
    return out;
  }
  // The App is both the transcript writer and the loop, so notices and state changes land in the
  // one object that lines() reads.
  Parts parts() { return {*app, *app, app->live_turn()}; }
  // block_on returns only when complete has finished and into has stored its result, so r is
  // filled by the time it is read.
  std::expected<Completed, std::string> finish(std::optional<account_auth::AccountAuthSuccess> answer) {
    std::optional<std::expected<Completed, std::string>> r;
    dovek_async::block_on(rt.executor(), dovek_async::into(complete(std::move(answer), parts(), term, ctx), r));
    return *r;
  }
};

TEST_F(AccountHostTest, ADesktopSessionRefusesTheAccountCommands) {
  auto [tx, rx] = event::channel();
  dovek_chat::session::ServerSession desktop({.events = tx, .desktop_managed = true, .resumed = {}});
  auto shown = desktop_notice(*app, term, desktop);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(*shown);
  EXPECT_EQ(lines(), std::vector<std::string>{std::string(kDesktopNotice)});
  // The fixture's own session is not desktop managed, so this call returns false and the count
  // stays at the one line from before.
  shown = desktop_notice(*app, term, *ctx.session);
  ASSERT_TRUE(shown);
  EXPECT_FALSE(*shown);
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(AccountHostTest, TheSameAccountIsOnlyReportedAndACancelShowsNothing) {
  // Comparing the expected with a plain value also fails when it holds an error, so no separate
  // check for success is needed.
  EXPECT_EQ(finish(std::nullopt), Completed::NotSignedIn);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(finish(account_auth::AccountAuthSuccess{
                .access_token = "t", .account_id = "u1", .account = "user@example.com", .account_changed = false}),
            Completed::SignedIn);
  EXPECT_EQ(lines(), std::vector<std::string>{"Logged in as user@example.com."});
}

// The account a sign-in made in another terminal left stored.
class StoredAccountDriver final : public account_auth::AccountAuthDriver {
 public:
  account_auth::SignInMethod preferred_method() const override { return account_auth::SignInMethod::DeviceCode; }
  [[nodiscard]] dovek_async::Async<account_auth::FlowResult> start(account_auth::SignInMethod,
                                                                   account_auth::UpdateSender) override {
    // This driver never signs anyone in; the tests using it either skip the dialog or leave it
    // with Esc.
    co_return account_auth::FlowResult(std::unexpected(std::string("unused")));
  }
  [[nodiscard]] dovek_async::Async<std::expected<void, std::string>> sign_out() override {
    co_return std::expected<void, std::string>{};
  }
  std::optional<std::string> current_account() const override { return "user@example.com"; }
};

TEST_F(AccountHostTest, ASignInMadeElsewhereIsAppliedAndTheAccountRecordRefreshed) {
  auto account =
      std::make_shared<chat_account::ChatAccount>("before@example.com", std::make_shared<StoredAccountDriver>());
  ctx.account = account;
  // No key is written in this test, since an AccountChanged event is applied without opening a
  // dialog.
  int keys[2];
  ASSERT_EQ(::pipe(keys), 0);
  {
    // The inner scope ends the input before the descriptor it reads from is closed.
    composer::terminal_input::TerminalInput input(rt.executor(), keys[0]);
    std::optional<std::expected<void, std::string>> r;
    account_auth::AccountChanged changed{account_auth::AccountAuthSuccess{
        .access_token = "t", .account_id = "u1", .account = "user@example.com", .account_changed = false}};
    dovek_async::block_on(rt.executor(), dovek_async::into(route_wait_event(parts(), term, input, ctx, changed), r));
    ASSERT_TRUE(r && *r);
  }
  ::close(keys[0]);
  ::close(keys[1]);
  EXPECT_EQ(lines(), std::vector<std::string>{"Logged in as user@example.com."});
  EXPECT_EQ(account->label(), "user@example.com");
}

// What was reported as running under the old sign-in goes with it; the dialog that follows the
// sign-out waits for Enter or Esc.
TEST_F(AccountHostTest, SigningOutEmptiesTheBackgroundStatus) {
  // Its sign_out succeeds, so run goes on to apply SignedOut and open the dialog instead of
  // stopping at a notice.
  ctx.sign_in = std::make_shared<StoredAccountDriver>();
  app->background().update("memory", "Consolidating memories");
  int keys[2];
  ASSERT_EQ(::pipe(keys), 0);
  {
    composer::terminal_input::TerminalInput input(rt.executor(), keys[0]);
    // The Esc is sent after 300 ms, while run is being driven below; without it the dialog would
    // go on waiting and block_on would not return.
    std::thread esc([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)::write(keys[1], "\x1b", 1);
    });
    std::optional<std::expected<void, std::string>> r;
    dovek_async::block_on(rt.executor(), dovek_async::into(run(/*sign_out=*/true, parts(), term, input, ctx), r));
    // Joined before the assertion, because a failed ASSERT returns at once and destroying a
    // joinable thread ends the process.
    esc.join();
    // Leaving the dialog with Esc counts as success: complete gives NotSignedIn, and run drops
    // that value.
    ASSERT_TRUE(r && *r) << (r ? r->error() : "");
  }
  ::close(keys[0]);
  ::close(keys[1]);
  EXPECT_TRUE(app->background().items().empty());
}

// The flow ends at once with another account and account_changed set, so the dialog has only to be
// confirmed.
class SignedInDriver final : public account_auth::AccountAuthDriver {
 public:
  account_auth::SignInMethod preferred_method() const override { return account_auth::SignInMethod::DeviceCode; }
  [[nodiscard]] dovek_async::Async<account_auth::FlowResult> start(account_auth::SignInMethod,
                                                                   account_auth::UpdateSender) override {
    co_return account_auth::FlowResult(account_auth::AccountAuthSuccess{
        .access_token = "t", .account_id = "u2", .account = "other@example.com", .account_changed = true});
  }
  [[nodiscard]] dovek_async::Async<std::expected<void, std::string>> sign_out() override {
    co_return std::expected<void, std::string>{};
  }
  std::optional<std::string> current_account() const override { return std::nullopt; }
};

// A request from another task (as the terminal's credentials make one) reaches a waiting loop,
// which runs the dialog and answers; other events are the App's as usual.
TEST_F(AccountHostTest, AWaitingLoopRunsTheDialogForASignInRequest) {
  int keys[2];
  ASSERT_EQ(::pipe(keys), 0);
  {
    composer::terminal_input::TerminalInput input(rt.executor(), keys[0]);
    auto driver = std::make_shared<SignedInDriver>();
    std::optional<account_auth::SignInAnswer> answer;
    std::optional<std::expected<void, std::string>> routed;
    // The coroutine reaches its captures through the closure, so the closure is kept in a named
    // variable that outlives block_on.
    auto loop = [&]() -> dovek_async::Async<void> {
      // Spawned as a task of its own, since it waits for an answer that this same loop has to
      // give; awaiting it here would never reach recv.
      auto asking = dovek_async::spawn(
          rt.executor(), account_auth::request_sign_in(app->events_tx, driver, account_auth::AuthPurpose::LogIn));
      // Two passes: the first receives the request, runs the dialog, collects the answer and posts
      // "after"; the second routes that notice as an ordinary event and breaks because answer is
      // set.
      for (int i = 0; i < 2; ++i) {
        auto next_op = app->events_rx.recv();
        auto next = co_await std::move(next_op);
        if (!next) break;
        auto op = route_wait_event(parts(), term, input, ctx, std::move(*next));
        routed = co_await std::move(op);
        if (!*routed || answer) break;
        auto joined = asking.join();
        answer = co_await std::move(joined);
        app->notice("after");
      }
    };
    // Enter confirms the account once the flow has ended.
    std::thread enter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)::write(keys[1], "\r", 1);
    });
    dovek_async::block_on(rt.executor(), loop());
    enter.join();
    ASSERT_TRUE(routed && *routed);
    ASSERT_TRUE(answer);
    // Two levels again: the variant must hold the optional, and the optional must hold a success,
    // or the dialog was left without one.
    auto* success = std::get_if<std::optional<account_auth::AccountAuthSuccess>>(&*answer);
    ASSERT_TRUE(success && *success);
    EXPECT_EQ((*success)->account, "other@example.com");
    // Although account_changed is true, no "Signed in as" line appears: the request path hands the
    // success to the asker and leaves the transcript alone.
    EXPECT_EQ(lines(), std::vector<std::string>{"after"});
  }
  ::close(keys[0]);
  ::close(keys[1]);
}

}  // namespace
}  // namespace dovek_chat::app::account::account_auth_host
