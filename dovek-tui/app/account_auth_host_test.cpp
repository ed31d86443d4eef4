/*
 * Checks the account commands' host against an App that draws to /dev/null on a fixed terminal of
 * 100 by 20. The fixture's own session is not desktop managed; the test of the refusal makes a
 * second one that is. Results are judged by the value returned and by the text that reached the
 * transcript.
 */
#include "dovek-tui/app/account_auth_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "async/race.h"
#include "async/runtime.h"

namespace dovek_tui::app::account_auth_host {
namespace {

std::string text_of(const Line& line) {
  std::string out;
  for (const auto& s : line.spans) out += s.text;
  return out;
}

struct AccountHostTest : ::testing::Test {
  dovek_async::Runtime rt{1, 1};
  int null_fd = ::open("/dev/null", O_WRONLY);
  Terminal term = Terminal::fixed(null_fd, {.width = 100, .height = 20});
  std::unique_ptr<App> app;
  turn_host::SessionContext ctx;

  AccountHostTest() {
    auto [tx, rx] = event::channel();
    app = std::make_unique<App>(App::Init{.animate = false}, rt.executor(), tx, std::move(rx));
    ctx.session = std::make_shared<server_session::ServerSession>(
        server_session::ServerSession::Options{.events = tx, .desktop_managed = false, .resumed = {}});
  }
  // The session and the App go before the descriptor given to the terminal is closed; the runtime,
  // declared first, outlives them both.
  ~AccountHostTest() override {
    ctx.session.reset();
    app.reset();
    ::close(null_fd);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Lines without text are dropped, so the tests need not know about blank spacing.
    for (const auto& l : app->transcript.lines)
      if (auto t = text_of(l); !t.empty()) out.push_back(t);
    return out;
  }
  std::expected<Completed, std::string> finish(std::optional<account_auth::AccountAuthSuccess> answer) {
    std::optional<std::expected<Completed, std::string>> r;
    // Runs the coroutine to its end on the test's thread; into leaves its result in r, which is
    // read only after block_on returns.
    dovek_async::block_on(rt.executor(), dovek_async::into(complete(std::move(answer), *app, term, ctx), r));
    return *r;
  }
};

TEST_F(AccountHostTest, ADesktopSessionRefusesTheAccountCommands) {
  auto [tx, rx] = event::channel();
  server_session::ServerSession desktop({.events = tx, .desktop_managed = true, .resumed = {}});
  auto shown = desktop_notice(*app, term, desktop);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(*shown);
  EXPECT_EQ(lines(), std::vector<std::string>{std::string(kDesktopNotice)});
  shown = desktop_notice(*app, term, *ctx.session);
  ASSERT_TRUE(shown);
  EXPECT_FALSE(*shown);
  // Still the single notice of the desktop session: the ordinary session gets false and adds no
  // line.
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(AccountHostTest, TheSameAccountIsOnlyReportedAndACancelShowsNothing) {
  // An answer of none is the cancelled sign-in.
  EXPECT_EQ(finish(std::nullopt), Completed::NotSignedIn);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(finish(account_auth::AccountAuthSuccess{
                .access_token = "t", .account_id = "u1", .account = "user@example.com", .account_changed = false}),
            Completed::SignedIn);
  EXPECT_EQ(lines(), std::vector<std::string>{"Logged in as user@example.com."});
}

}  // namespace
}  // namespace dovek_tui::app::account_auth_host
