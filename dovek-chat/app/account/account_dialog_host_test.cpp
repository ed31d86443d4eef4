#include "dovek-chat/app/account/account_dialog_host.h"
#include "dovek-chat/app/hosting/null_output_testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "dovek-chat/app/app.h"
#include "dovek-chat/app/composer/terminal_input.h"

#include <thread>

namespace dovek_chat::app::account::account_dialog_host {
namespace {

using account_auth::AccountAuthSuccess;
using turn::turn_host::SignInAgain;

AccountAuthSuccess success(bool changed) {
  return AccountAuthSuccess{
      .access_token = "t", .account_id = "a", .account = "dev@example.com", .account_changed = changed};
}

TEST(SignInAgainTest, TheDialogsAnswerDecidesHowTheTurnGoesOn) {
  struct Case {
    const char* name;
    // none: the loop drops the request without answering it.
    std::optional<std::optional<AccountAuthSuccess>> answer;
    SignInAgain want;
  };
  // The first row holds an outer value with an empty inner one, so a reply is sent that carries no
  // sign-in. The second has no outer value, so no reply is sent at all. Both must end as
  // Cancelled.
  const Case cases[] = {
      {"cancelled", std::optional<AccountAuthSuccess>{}, SignInAgain::Cancelled},
      {"no dialog ran", std::nullopt, SignInAgain::Cancelled},
      {"same account", success(false), SignInAgain::SameAccount},
      {"another account", success(true), SignInAgain::OtherAccount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runtime and channel for each row, so that an event posted in one case cannot be
    // found by the next.
    dovek_async::Runtime rt{1, 1};
    auto [tx, rx] = event::channel();
    auto ask = sign_in_again(tx, nullptr);
    std::optional<SignInAgain> got;
    auto serve = [&]() -> dovek_async::Async<void> {
      auto op = rx.recv();
      auto ev = co_await std::move(op);
      auto* request = ev ? std::get_if<account_auth::AccountDialogRequest>(&*ev) : nullptr;
      EXPECT_NE(request, nullptr);
      // An ASSERT would not compile here: it leaves with a plain return, which a coroutine may not
      // use. Hence the EXPECT followed by co_return.
      if (!request) co_return;
      EXPECT_EQ(request->purpose, account_auth::AuthPurpose::SignInAgain);
      // Without an answer the request is destroyed together with ev when serve ends, and the
      // waiting side still has to finish.
      if (c.answer) request->reply.send(*c.answer);
    };
    dovek_async::block_on(rt.executor(), dovek_async::all_of(dovek_async::into(ask(), got), serve()));
    EXPECT_EQ(got, c.want);
    // Only another account reaches the App, as the sign-in the main dispatch completes.
    auto posted = rx.try_recv();
    EXPECT_EQ(posted.has_value(), c.want == SignInAgain::OtherAccount);
    if (posted) {
      auto* changed = std::get_if<account_auth::AccountChanged>(&*posted);
      ASSERT_NE(changed, nullptr);
      EXPECT_EQ(changed->success.account, "dev@example.com");
    }
  }
}

TEST(SignInAgainTest, ARequestNoLoopHostsIsAnsweredWithoutADialog) {
  dovek_async::Runtime rt{1, 1};
  hosting::testing_host::NullOutput null_fd;
  auto term = Terminal::fixed(null_fd.fd, {.width = 60, .height = 20});
  auto [tx, rx] = event::channel();
  // The App takes the receiver, so from here on events are read through app.events_rx.
  App app(App::Init{.animate = false}, rt.executor(), tx, std::move(rx));
  auto ask = sign_in_again(tx, nullptr);
  std::optional<SignInAgain> got;
  auto apply = [&]() -> dovek_async::Async<void> {
    auto op = app.events_rx.recv();
    auto ev = co_await std::move(op);
    EXPECT_TRUE(ev);
    if (ev) {
      EXPECT_TRUE(app.handle_turn_app_event(std::move(*ev), term));
    }
  };
  dovek_async::block_on(rt.executor(), dovek_async::all_of(dovek_async::into(ask(), got), apply()));
  // The App answered the request itself, with an empty reply, since no dialog host took it first.
  EXPECT_EQ(got, SignInAgain::Cancelled);
  // A change of account is kept for the main dispatch, nothing shown.
  ASSERT_TRUE(app.handle_turn_app_event(account_auth::AccountChanged{success(true)}, term));
  ASSERT_TRUE(app.background().pending_sign_in());
  EXPECT_EQ(app.background().pending_sign_in()->account, "dev@example.com");
  EXPECT_TRUE(app.conversation().transcript().lines.empty());
}

// Signs in at once, reading the working indicator's clock as the dialog's flow starts.
class ClockReadingDriver final : public account_auth::AccountAuthDriver {
 public:
  explicit ClockReadingDriver(std::function<void()> read) : read_(std::move(read)) {}
  account_auth::SignInMethod preferred_method() const override { return account_auth::SignInMethod::DeviceCode; }
  [[nodiscard]] dovek_async::Async<account_auth::FlowResult> start(account_auth::SignInMethod,
                                                                   account_auth::UpdateSender) override {
    // Runs inside the dialog's flow, after host has paused the clock, which is the moment the test
    // wants to observe.
    read_();
    co_return account_auth::FlowResult(success(false));
  }
  [[nodiscard]] dovek_async::Async<std::expected<void, std::string>> sign_out() override {
    co_return std::expected<void, std::string>{};
  }
  std::optional<std::string> current_account() const override { return std::nullopt; }

 private:
  std::function<void()> read_;
};

TEST(SignInDialogTest, TheWorkingClockStandsStillWhileTheDialogIsShownAndRunsAgainIfItRan) {
  // Both starting states matter: a clock that ran has to run again, and one that stood still has
  // to stay so.
  for (const bool ran : {true, false}) {
    SCOPED_TRACE(ran);
    dovek_async::Runtime rt{1, 1};
    hosting::testing_host::NullOutput null_fd;
    auto term = Terminal::fixed(null_fd.fd, {.width = 100, .height = 20});
    auto [tx, rx] = event::channel();
    App app(App::Init{.animate = false}, rt.executor(), tx, std::move(rx));
    if (ran) (void)app.send(ui::ev::IndicatorStarted{rt.executor(), tx, "Working", std::nullopt});
    ASSERT_EQ(app.live_turn().working_indicator().clock_running(), ran);
    int keys[2];
    ASSERT_EQ(::pipe(keys), 0);
    {
      // The inner block ends input before the pipe it reads from is closed below.
      composer::terminal_input::TerminalInput input(rt.executor(), keys[0]);
      // Optional, so that a driver that was never started fails the later comparison with false
      // instead of passing it.
      std::optional<bool> during;
      auto driver =
          std::make_shared<ClockReadingDriver>([&] { during = app.live_turn().working_indicator().clock_running(); });
      std::optional<IoResult> shown;
      auto serve = [&]() -> dovek_async::Async<void> {
        // Spawned on its own, because the request waits for a reply that only host, further down
        // in this coroutine, brings about.
        auto asking = dovek_async::spawn(rt.executor(),
                                         account_auth::request_sign_in(tx, driver, account_auth::AuthPurpose::LogIn));
        // The running clock's ticks come first.
        std::optional<event::AppEvent> next;
        account_auth::AccountDialogRequest* request = nullptr;
        // request points into next, which is why next is declared outside the loop. A closed
        // channel ends the loop with request still null.
        while (!request) {
          auto next_op = app.events_rx.recv();
          next = co_await std::move(next_op);
          if (!next) break;
          request = std::get_if<account_auth::AccountDialogRequest>(&*next);
        }
        EXPECT_NE(request, nullptr);
        if (!request) co_return;
        auto op = host(app.live_turn(), app, term, input, std::move(*request));
        shown = co_await std::move(op);
        auto joined = asking.join();
        (void)co_await std::move(joined);
      };
      // Enter confirms the account once the flow has ended.
      std::thread enter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)::write(keys[1], "\r", 1);
      });
      dovek_async::block_on(rt.executor(), serve());
      enter.join();
      // Two checks in one: host came back, and it reported no drawing error.
      ASSERT_TRUE(shown && *shown);
      EXPECT_EQ(during, false);
      EXPECT_EQ(app.live_turn().working_indicator().clock_running(), ran);
    }
    ::close(keys[0]);
    ::close(keys[1]);
  }
}

}  // namespace
}  // namespace dovek_chat::app::account::account_dialog_host
