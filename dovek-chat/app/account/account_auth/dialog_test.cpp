#include "dovek-chat/app/account/account_auth/dialog.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "async/channel.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-tui/custom_terminal/terminal_testing.h"
#include "testing/blocking_read.h"
#include "testing/wait_until.h"

namespace dovek_chat::app::account::account_auth {
namespace {

namespace input = dovek_tui::custom_terminal::input;
using dovek_tui::custom_terminal::buffer::Buffer;
using dovek_tui::custom_terminal::buffer::Rect;
using dovek_tui::custom_terminal::terminal::Terminal;
using dovek_tui::custom_terminal::terminal_testing::Capture;

std::string screen_text(const Buffer& b) {
  std::string out;
  for (uint16_t y = b.area().y; y < b.area().bottom(); ++y) {
    std::string row;
    for (uint16_t x = b.area().x; x < b.area().x + b.area().width; ++x) row += b.at(x, y).symbol;
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out += row + "\n";
  }
  return out;
}

input::Event key(input::KeyCode code) { return input::Key{.code = code, .ch = 0, .number = 0, .modifiers = 0}; }

// Keys in order; each read first records the screen as it was last drawn. The end of the script
// is the end of input.
class ScriptedEvents final : public TerminalEvents {
 public:
  ScriptedEvents(Terminal& t, std::deque<input::Event> keys) : terminal_(t), keys_(std::move(keys)) {}
  dovek_async::Async<std::optional<input::Event>> next_event() override {
    while (wait_for && !*wait_for) co_await dovek_async::sleep_for(std::chrono::milliseconds(1));
    if (hold_until_flow_ends && *hold_until_flow_ends && !flow_done) {
      // A read begun while the flow runs gets nothing: the user waits for its outcome.
      while (true) co_await dovek_async::sleep_for(std::chrono::milliseconds(5));
    }
    screens.push_back(screen_text(terminal_.previous_buffer()));
    if (keys_.empty()) co_return std::nullopt;
    auto e = keys_.front();
    keys_.pop_front();
    co_return e;
  }
  std::vector<std::string> screens;
  std::optional<bool> hold_until_flow_ends;
  std::atomic<bool> flow_done{false};
  // Each read waits until this is set.
  const std::atomic<bool>* wait_for = nullptr;

 private:
  Terminal& terminal_;
  std::deque<input::Event> keys_;
};

class FakeDriver final : public AccountAuthDriver {
 public:
  SignInMethod preferred_method() const override { return SignInMethod::DeviceCode; }
  dovek_async::Async<FlowResult> start(SignInMethod method, UpdateSender updates) override {
    started.push_back(method);
    running = true;
    struct Ended {
      std::atomic<bool>& running;
      ~Ended() { running = false; }
    } ended{running};
    updates.send(DeviceFlowStarted{});
    updates.send(DeviceCode{"https://issuer.test/device", "ABCD-1234"});
    // A step that a cancellation does not cut short, as a request under way.
    if (pool) {
      // Awaited from a variable: GCC 12 destroys a temporary with a destructor in a co_await twice.
      auto held = dovek_async::run_blocking(
          *pool, [release = release] { (void)dovek_testing::wait_until([&] { return release->load(); }); });
      co_await std::move(held);
    }
    co_await dovek_async::sleep_for(std::chrono::milliseconds(20));
    returned = true;
    if (events) events->flow_done = true;
    if (fail) co_return FlowResult(std::unexpected(std::string("The code expired")));
    co_return FlowResult(
        AccountAuthSuccess{.access_token = "tok", .account_id = "acct", .account = "user@example.com"});
  }
  dovek_async::Async<std::expected<void, std::string>> sign_out() override {
    co_return std::expected<void, std::string>{};
  }
  std::optional<std::string> current_account() const override { return std::nullopt; }

  std::vector<SignInMethod> started;
  bool fail = false;
  ScriptedEvents* events = nullptr;
  // With a pool, the flow holds its step until `release` is set.
  std::optional<dovek_async::Executor> pool;
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> running{false};
  // Set as the flow returns.
  std::atomic<bool> returned{false};
};

// Enter, read just as the flow ends: the read that the dialog cancels once the flow has won
// completes with the key all the same, as a terminal read whose bytes came in at that moment.
// Then Esc at every read.
class EnterAsTheFlowEnds final : public TerminalEvents {
 public:
  explicit EnterAsTheFlowEnds(const FakeDriver& driver) : driver_(driver) {}
  dovek_async::Async<std::optional<input::Event>> next_event() override {
    if (entered_) co_return key(input::KeyCode::Esc);
    try {
      while (true) co_await dovek_async::sleep_for(std::chrono::milliseconds(1));
    } catch (...) {
      if (!driver_.returned) throw;
    }
    entered_ = true;
    co_return key(input::KeyCode::Enter);
  }

 private:
  const FakeDriver& driver_;
  bool entered_ = false;
};

// A browser flow that fails before it first waits, as when no browser can be opened: it shows
// its URL and ends within the step that started it.
class NoBrowserDriver final : public AccountAuthDriver {
 public:
  SignInMethod preferred_method() const override { return SignInMethod::Browser; }
  dovek_async::Async<FlowResult> start(SignInMethod method, UpdateSender updates) override {
    started.push_back(method);
    updates.send(BrowserUrl{"http://127.0.0.1:1455/auth"});
    returned = true;
    co_return FlowResult(std::unexpected(std::string("Could not open a browser")));
  }
  dovek_async::Async<std::expected<void, std::string>> sign_out() override {
    co_return std::expected<void, std::string>{};
  }
  std::optional<std::string> current_account() const override { return std::nullopt; }

  std::vector<SignInMethod> started;
  std::atomic<bool> returned{false};
};

// Esc, typed while the flow held the loop: it is there to read as soon as the flow has returned.
// Every later read is the end of input.
class EscOnceTheFlowReturned final : public TerminalEvents {
 public:
  explicit EscOnceTheFlowReturned(const NoBrowserDriver& driver) : driver_(driver) {}
  dovek_async::Async<std::optional<input::Event>> next_event() override {
    if (++reads > 1) co_return std::nullopt;
    while (!driver_.returned) co_await dovek_async::sleep_for(std::chrono::milliseconds(1));
    co_return key(input::KeyCode::Esc);
  }
  int reads = 0;

 private:
  const NoBrowserDriver& driver_;
};

class DialogTest : public ::testing::Test {
 protected:
  DialogResult run(std::shared_ptr<AccountAuthDriver> driver, AuthPurpose purpose, TerminalEvents& events) {
    std::optional<DialogResult> out;
    dovek_async::block_on(rt_.executor(), dovek_async::into(run_dialog(driver, purpose, terminal_, events), out));
    return std::move(*out);
  }
  dovek_async::Runtime rt_{2, 1};
  Capture io_;
  Terminal terminal_ = [this] {
    Terminal t = Terminal::fixed(io_.out, {60, 24});
    t.set_error_output(io_.err);
    t.set_viewport_area({.x = 0, .y = 0, .width = 60, .height = 1});
    return t;
  }();
};

TEST_F(DialogTest, TheDeviceCodeFlowEndsWithEnterOnTheConfirmedAccount) {
  auto driver = std::make_shared<FakeDriver>();
  // Esc does nothing once the flow is done; only Enter hands the success back.
  ScriptedEvents events(terminal_, {key(input::KeyCode::Esc), key(input::KeyCode::Enter)});
  events.hold_until_flow_ends = true;
  driver->events = &events;
  auto result = run(driver, AuthPurpose::Welcome, events);
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->account, "user@example.com");
  EXPECT_EQ(driver->started, std::vector<SignInMethod>{SignInMethod::DeviceCode});
  ASSERT_FALSE(events.screens.empty());
  const std::string& done = events.screens.back();
  EXPECT_NE(done.find("Welcome to Velmora Dovek"), std::string::npos) << done;
  EXPECT_NE(done.find("Sign in to start using Velmora Dovek."), std::string::npos) << done;
  EXPECT_NE(done.find("\u2713 Logged in as user@example.com"), std::string::npos) << done;
  EXPECT_NE(done.find("Press Enter to continue"), std::string::npos) << done;
}

TEST_F(DialogTest, AFailedFlowOffersTheMenuAndCancelAnswersNothing) {
  auto driver = std::make_shared<FakeDriver>();
  driver->fail = true;
  ScriptedEvents events(terminal_, {key(input::KeyCode::Down), key(input::KeyCode::Down), key(input::KeyCode::Down),
                                    key(input::KeyCode::Enter)});
  events.hold_until_flow_ends = true;
  driver->events = &events;
  auto result = run(driver, AuthPurpose::SignInAgain, events);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  ASSERT_GE(events.screens.size(), 4u);
  const std::string& menu = events.screens[0];
  EXPECT_NE(menu.find("Sign in again"), std::string::npos) << menu;
  EXPECT_NE(menu.find("The code expired"), std::string::npos) << menu;
  EXPECT_NE(menu.find("\u2192 Continue in browser"), std::string::npos) << menu;
  EXPECT_NE(menu.find("up/down navigate | enter select | esc cancel"), std::string::npos) << menu;
  // Down three times stops at Cancel.
  EXPECT_NE(events.screens[3].find("\u2192 Cancel"), std::string::npos) << events.screens[3];
}

// A key that came in as the flow ended is not lost: Enter on the menu the failure left starts the
// first method again.
TEST_F(DialogTest, AKeyReadAsTheFlowEndsCountsOnTheMenu) {
  auto driver = std::make_shared<FakeDriver>();
  driver->fail = true;
  EnterAsTheFlowEnds events(*driver);
  auto result = run(driver, AuthPurpose::LogIn, events);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(driver->started, (std::vector<SignInMethod>{SignInMethod::DeviceCode, SignInMethod::Browser}));
}

// The flow failed, and its update and a key came in the same wait: the failure is shown first and
// the key answers its menu, so Esc closes the dialog.
TEST_F(DialogTest, AKeyReadInTheWaitAFailedFlowEndedCountsOnTheMenu) {
  auto driver = std::make_shared<NoBrowserDriver>();
  EscOnceTheFlowReturned events(*driver);
  auto result = run(driver, AuthPurpose::SignInAgain, events);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(events.reads, 1) << "Esc went to a flow that had already ended";
  const std::string shown = screen_text(terminal_.previous_buffer());
  EXPECT_NE(shown.find("Could not open a browser"), std::string::npos) << shown;
  EXPECT_EQ(driver->started, std::vector<SignInMethod>{SignInMethod::Browser});
}

TEST_F(DialogTest, SignedOutStartsNothingUntilEnterAndEscAnswersNothing) {
  auto driver = std::make_shared<FakeDriver>();
  ScriptedEvents events(terminal_, {key(input::KeyCode::Esc)});
  auto result = run(driver, AuthPurpose::SignedOut, events);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_TRUE(driver->started.empty());
  EXPECT_NE(events.screens[0].find("Press Enter to sign in again."), std::string::npos) << events.screens[0];
  EXPECT_NE(events.screens[0].find("enter sign in | esc exit"), std::string::npos) << events.screens[0];
}

TEST_F(DialogTest, TheEndOfInputWhileAFlowRunsAnswersNothing) {
  auto driver = std::make_shared<FakeDriver>();
  ScriptedEvents events(terminal_, {});
  auto result = run(driver, AuthPurpose::Welcome, events);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

// A flow cancelled while it is inside a step that a cancellation does not cut short goes on
// after the dialog returns; it keeps its driver, which the caller has let go by then.
TEST_F(DialogTest, AFlowThatOutlivesItsDialogKeepsItsDriver) {
  auto driver = std::make_shared<FakeDriver>();
  driver->pool = rt_.blocking_executor();
  std::weak_ptr<FakeDriver> held = driver;
  ScriptedEvents events(terminal_, {});
  events.wait_for = &driver->running;  // the input ends while the flow is in its step
  auto result = run(std::move(driver), AuthPurpose::Welcome, events);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  auto running = held.lock();
  ASSERT_TRUE(running) << "the flow runs on a driver that is gone";
  EXPECT_TRUE(running->running);
  running->release->store(true);
  running.reset();
  EXPECT_TRUE(dovek_testing::wait_until([&] { return held.expired(); }));
}

TEST(AuthWidgetTest, AnAreaWithoutInsideDrawsTheBorderOnly) {
  DialogState state{Choose{}};
  Buffer buf(Rect{.x = 0, .y = 0, .width = 30, .height = 2});
  render_auth_widget(state, AuthPurpose::LogIn, buf, buf.area());
  EXPECT_EQ(screen_text(buf).find("Authenticate"), std::string::npos);
  EXPECT_NE(screen_text(buf).find("Log in"), std::string::npos) << screen_text(buf);
}

TEST(AuthWidgetTest, UpdatesLeadToTheirPhases) {
  struct Case {
    AccountAuthUpdate update;
    std::vector<std::string> shown;
  } cases[] = {
      {BrowserUrl{"http://127.0.0.1:1455/auth"},
       {"Complete sign-in in your browser:", "http://127.0.0.1:1455/auth",
        "This callback URL must be opened on this machine.", "Waiting for approval…  esc choose another method"}},
      {DeviceFlowStarted{}, {"Starting Use a device code…", "esc choose another method"}},
      {DeviceCode{"https://issuer.test/device", "ABCD-1234"},
       {"Open this URL on any device:", "https://issuer.test/device", "Enter code: ABCD-1234"}},
      // The address that carries the code is the one shown.
      {DeviceCode{"https://issuer.test/device", "ABCD-1234", "https://issuer.test/device?user_code=ABCD-1234"},
       {"Open this URL on any device:", "https://issuer.test/device?user_code=ABCD-1234", "Enter code: ABCD-1234"}},
  };
  for (const auto& c : cases) {
    DialogState state{Starting{SignInMethod::Browser}};
    state.apply_update(c.update);
    Buffer buf(Rect{.x = 0, .y = 0, .width = 70, .height = 16});
    render_auth_widget(state, AuthPurpose::Reconnect, buf, buf.area());
    const std::string text = screen_text(buf);
    EXPECT_NE(text.find("We could not refresh your session. Reconnect to continue."), std::string::npos) << text;
    for (const auto& line : c.shown) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST(RequestSignInTest, AnswersComeBackAndAClosedInterfaceRunsNoDialog) {
  dovek_async::Runtime rt(2, 1);
  auto driver = std::make_shared<FakeDriver>();
  {
    auto [tx, rx] = event::channel();
    { auto gone = std::move(rx); }
    std::optional<SignInAnswer> answer;
    dovek_async::block_on(rt.executor(),
                          dovek_async::into(request_sign_in(tx, driver, AuthPurpose::SignInAgain), answer));
    EXPECT_TRUE(std::holds_alternative<NoDialog>(*answer));
  }
  auto [tx, rx] = event::channel();
  std::optional<SignInAnswer> answer;
  auto serve = [&rx]() -> dovek_async::Async<void> {
    auto next = rx.recv();
    auto e = co_await std::move(next);
    auto& request = std::get<AccountDialogRequest>(*e);
    EXPECT_EQ(request.purpose, AuthPurpose::Reconnect);
    request.reply.send(AccountAuthSuccess{.access_token = "t", .account_id = "a", .account = "a"});
  };
  dovek_async::block_on(
      rt.executor(),
      dovek_async::all_of(dovek_async::into(request_sign_in(tx, driver, AuthPurpose::Reconnect), answer), serve()));
  auto* got = std::get_if<std::optional<AccountAuthSuccess>>(&*answer);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->access_token, "t");
}

// The shell clears O_NONBLOCK on the terminal it shares with the chat while the chat is stopped;
// the dialog's next read must still wait on the loop, not block the loop's one thread inside read.
// The flags the terminal had are back once the events go.
TEST(FdTerminalEvents, AReadWaitsOnTheLoopWhenTheSharedFileWasMadeBlocking) {
  dovek_async::Runtime rt(1, 1);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int flags = ::fcntl(fds[0], F_GETFL);
  ASSERT_GE(flags, 0);
  {
    FdTerminalEvents events(rt.executor(), fds[0]);
    auto next_key = [&]() -> dovek_async::Async<std::optional<input::Event>> {
      auto next = events.next_event();
      co_return co_await std::move(next);
    };
    ASSERT_EQ(::write(fds[1], "a", 1), 1);
    ASSERT_TRUE(dovek_async::spawn(rt.executor(), next_key()).wait().has_value());

    auto [loop_free, got] = dovek_testing::read_once_made_blocking(rt, fds[0], fds[1], next_key);
    EXPECT_TRUE(loop_free);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, input::Event(input::Key{.code = input::KeyCode::Char, .ch = U'b', .number = 0, .modifiers = 0}));
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK), 0);
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFL), flags);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace dovek_chat::app::account::account_auth
