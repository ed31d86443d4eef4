/*
 * Runs the /remote command against a fake host and compares the transcript lines it adds. The
 * fixture supplies a fixed-size terminal on a null output, a pipe that stands for the keyboard,
 * and a session context holding the fake host. Each test sets the fake's answers first, then calls
 * remote(), which blocks until the command ends and returns the new lines. The host's call log
 * shows which changes really reached it.
 */
#include "dovek-chat/app/remote_host.h"
#include "dovek-chat/app/null_output_testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "async/race.h"
#include "async/runtime.h"
#include "dovek-chat/app/account_auth_host.h"
#include "dovek-chat/app/host_dispatcher_testing.h"
#include "dovek-chat/app/terminal_input.h"
#include "dovek-tui/remote.h"

namespace dovek_tui::app::remote_host {
namespace {

using host_dispatcher::RemoteChange;
using K = RemoteChange::Kind;
using V = std::vector<std::string>;

using testing_host::text_of;

struct RemoteHostTest : ::testing::Test {
  dovek_async::Runtime rt{1, 1};
  testing_host::NullOutput null{};
  int null_fd = null.fd;
  // The read end feeds TerminalInput; tests write key bytes to the other end.
  int keys[2] = {-1, -1};
  Terminal term = Terminal::fixed(null_fd, {.width = 100, .height = 20});
  std::unique_ptr<App> app;
  std::unique_ptr<terminal_input::TerminalInput> input;
  std::shared_ptr<testing_host::FakeHost> host = std::make_shared<testing_host::FakeHost>();
  turn_host::SessionContext ctx;

  RemoteHostTest() {
    EXPECT_EQ(::pipe(keys), 0);
    auto [tx, rx] = event::channel();
    app = std::make_unique<App>(App::Init{.animate = false}, rt.executor(), tx, std::move(rx));
    input = std::make_unique<terminal_input::TerminalInput>(rt.executor(), keys[0]);
    ctx.session = std::make_shared<server_session::ServerSession>(
        server_session::ServerSession::Options{.events = tx, .desktop_managed = false, .resumed = {}});
    ctx.host = host;
  }
  // The context and the input go before the pipe closes, since the input reads from keys[0] and
  // must not outlive that descriptor.
  ~RemoteHostTest() override {
    ctx = {};
    input.reset();
    app.reset();
    for (int fd : {keys[0], keys[1]}) ::close(fd);
  }
  // The lines the command committed.
  V remote(std::string_view arg) {
    // Remembering the length first keeps the lines of earlier commands out of the result when one
    // test runs several.
    const size_t before = app->conversation.transcript().lines.size();
    std::optional<std::expected<void, std::string>> r;
    // r has two layers: unset if the command gave no result, and an error if it ended with one.
    dovek_async::block_on(rt.executor(), dovek_async::into(run(arg, *app, term, *input, ctx), r));
    EXPECT_TRUE(r && *r) << (r && !*r ? r->error() : "");
    V out;
    for (size_t i = before; i < app->conversation.transcript().lines.size(); ++i)
      if (auto t = text_of(app->conversation.transcript().lines[i]); !t.empty()) out.push_back(t);
    return out;
  }
};

TEST_F(RemoteHostTest, EachArgumentAndHowTheChangeEnds) {
  struct Case {
    std::string arg;
    std::optional<RemoteChange> change;  // none: the change never ends; Esc stops the wait
    V lines;
  };
  const std::string on = waiting_line(true), off = waiting_line(false);
  const Case cases[] = {
      {"sideways", std::nullopt, {std::string(kUsage)}},
      {" on ", RemoteChange{K::Done, "Remote control is on."}, {on, "Remote control is on."}},
      {"off", RemoteChange{K::Failed, "The Dovek daemon did not answer."}, {off, "The Dovek daemon did not answer."}},
      // No sign-in driver here: as if the user did not sign in.
      {"on",
       RemoteChange{K::NeedsSignIn, "Remote control needs a sign-in."},
       {on, "Remote control needs a sign-in.", std::string(kNotSignedIn)}},
      {"on", std::nullopt, {on, std::string(kStopped)}},
  };
  for (const auto& c : cases) {
    // Answers left from an earlier case would otherwise end a change that is meant to hang.
    host->changes.clear();
    if (c.change) {
      host->changes.push_back(*c.change);
    } else if (c.arg != "sideways") {
      // Esc is written before the command starts and waits in the pipe until the command reads
      // input. The "sideways" case writes none, because it is refused without waiting and the
      // unread byte would stop the next case.
      ASSERT_EQ(::write(keys[1], "\x1b", 1), 1);
    }
    EXPECT_EQ(remote(c.arg), c.lines) << "/remote " << c.arg;
    EXPECT_FALSE(app->live_turn.working_indicator().running());
    // Esc ends only the wait for the change; the session's own cancel stays untouched.
    EXPECT_FALSE(ctx.cancel.is_cancelled());
  }
  // Five cases give four calls: "sideways" never reaches the host, and " on " arrives trimmed as
  // "on".
  EXPECT_EQ(host->log->calls, (V{"on", "off", "on", "on"}));
}

TEST_F(RemoteHostTest, StatusShowsWhereTheSessionRunsAndDesktopRefusesChanges) {
  host->remote = {.text = "Remote control is off.", .state = host_dispatcher::RemoteStatus::State::Off};
  const auto lines = remote::status_lines(std::nullopt, "Remote control is off.");
  EXPECT_EQ(remote("status"), (V{lines[0], lines[1]}));
  auto [tx, rx] = event::channel();
  ctx.session = std::make_shared<server_session::ServerSession>(
      server_session::ServerSession::Options{.events = tx, .desktop_managed = true, .resumed = {}});
  // The session is now desktop-managed, so "off" gets the notice, and the log below stays empty
  // because neither command asked for a change.
  EXPECT_EQ(remote("off"), V{std::string(account_auth_host::kDesktopNotice)});
  EXPECT_TRUE(host->log->calls.empty());
}

}  // namespace
}  // namespace dovek_tui::app::remote_host
