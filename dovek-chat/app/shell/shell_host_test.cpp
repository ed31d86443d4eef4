/*
 * Checks the steps of a "!" command one at a time, calling the key handler, the start, the event
 * routing and the finish directly. Their effects are read from the returned values, the working
 * indicator and the transcript lines. The fixture builds the command context the way the idle
 * loop's dispatch needs it, with a pipe in place of a keyboard; the key test needs no fixture, as
 * its function works on its arguments alone.
 */
#include "dovek-chat/app/shell/shell_host.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "async/task.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/hosting/host_testing.h"
#include "dovek-chat/app/main_loop/idle_dispatch.h"

namespace dovek_chat::app::shell {
namespace {

using hosting::testing_host::HostTest;

// The hosts' context as the idle loop hands it to a "!" command.
struct ShellHostTest : HostTest {
  // The read end feeds the terminal input. The write end is held open and never written to, so the
  // input neither yields a key nor ends during a test.
  int keys[2] = {-1, -1};
  std::unique_ptr<composer::terminal_input::TerminalInput> input;
  turn::turn_host::SessionContext session;
  std::unique_ptr<main_loop::idle_dispatch::Context> loop_ctx;
  std::unique_ptr<main_loop::idle_dispatch::Hosts> hosts;

  ShellHostTest() {
    // EXPECT and not ASSERT, since a fatal assertion returns from its function with a value, which
    // a constructor cannot do.
    EXPECT_EQ(::pipe(keys), 0);
    input = std::make_unique<composer::terminal_input::TerminalInput>(h.rt.executor(), keys[0]);
    session.session = h.session;
    session.blocking = h.rt.blocking_executor();
    // Built from the inside out: the context takes the input and the session, and the hosts take
    // the context.
    loop_ctx = std::make_unique<main_loop::idle_dispatch::Context>(
        main_loop::idle_dispatch::Context{app->turn_parts(), term, *input, session});
    hosts = std::make_unique<main_loop::idle_dispatch::Hosts>(*loop_ctx);
  }
  ~ShellHostTest() override {
    // Taken down in the reverse order, so that nothing outlives what it was built on; the pipe is
    // closed last, after the input that reads from it.
    hosts.reset();
    loop_ctx.reset();
    input.reset();
    for (int fd : keys) ::close(fd);
  }
  // Lets the tests give just the two strings, the command and then the typed line.
  auto begin(shell_host::ShellInput in) { return shell_host::begin(hosts->context(), in); }
};
namespace input = dovek_tui::custom_terminal::input;
using input::Key;
using input::KeyCode;

TEST(ShellHostKeys, EscAndCtrlCStopTheCommand) {
  // `cancels` is the expected state of the cancellation, `watched` the expected return value. They
  // are separate, since Esc cancels and goes on watching, while the end of the input cancels and
  // stops watching.
  struct Case {
    const char* name;
    std::optional<input::Event> event;
    bool cancels;
    bool watched;
  };
  auto key = [](KeyCode c, char32_t ch = 0, uint8_t m = 0) {
    return std::optional<input::Event>(Key{.code = c, .ch = ch, .number = 0, .modifiers = m});
  };
  const Case cases[] = {
      {"Esc", key(KeyCode::Esc), true, true},
      {"Ctrl+c", key(KeyCode::Char, U'c', input::mods::kCtrl), true, true},
      {"Ctrl+Shift+C", key(KeyCode::Char, U'C', input::mods::kCtrl | input::mods::kShift), true, true},
      {"c alone", key(KeyCode::Char, U'c'), false, true},
      {"Ctrl+x", key(KeyCode::Char, U'x', input::mods::kCtrl), false, true},
      {"a paste", std::optional<input::Event>(input::Paste{"c"}), false, true},
      {"the input ended", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    // A new one for each row, as a cancel from an earlier row would otherwise show up in the next.
    dovek_client::cancel::Cancellation cancel;
    EXPECT_EQ(shell::shell_host::on_term_event(c.event, cancel), c.watched) << c.name;
    EXPECT_EQ(cancel.is_cancelled(), c.cancels) << c.name;
  }
}
TEST_F(ShellHostTest, ABlankCommandIsNotStarted) {
  // Three spaces count as blank. The call itself succeeds, so the outer value is checked before
  // the answer within it.
  auto began = begin({"   ", "!   "});
  ASSERT_TRUE(began);
  EXPECT_FALSE(*began);
  EXPECT_FALSE(app->live_turn().working_indicator().running());
  EXPECT_TRUE(has_line("type a command after !"));

  // The same fixture then starts a real command, which shows that the refused one left nothing in
  // the way.
  began = begin({"ls -l", "!ls -l"});
  ASSERT_TRUE(began);
  EXPECT_TRUE(*began);
  EXPECT_TRUE(app->live_turn().working_indicator().running());
  EXPECT_EQ(app->live_turn().working_indicator().label(), "Running shell command");
  EXPECT_EQ(app->live_turn().working_indicator().detail(), "$ ls -l");
}
TEST_F(ShellHostTest, ProgressOfTheCommandAndOfOtherWork) {
  // Only tests that there was no error; whether the command was started is the inner value.
  ASSERT_TRUE(begin({"make", "!make"}));
  std::optional<event::ShellExecution> result;
  event::ShellExecution done_make;
  done_make.command = "make";
  done_make.output = "ok\n";
  done_make.status = dovek_protocol::v1::UserShellStatus::Completed;
  auto progress = [&](std::string id, std::optional<std::string> line) {
    // A fatal assertion inside the lambda returns from the lambda only, so the test body would go
    // on after it.
    ASSERT_TRUE(shell::shell_host::on_server_event(*app, app->live_turn(), term, "turn-7",
                                                   event::WorkProgress{std::move(id), std::move(line), std::nullopt},
                                                   result));
  };
  progress("turn-7", "compiling a.cpp");
  EXPECT_EQ(app->live_turn().working_indicator().detail(), "compiling a.cpp");
  // The command is "turn-7", so a line of "turn-8" must leave the details as they were.
  progress("turn-8", "another command's line");
  EXPECT_EQ(app->live_turn().working_indicator().detail(), "compiling a.cpp");
  // A blank line removes the details; they do not fall back to the previous line.
  progress("turn-7", "   ");
  EXPECT_EQ(app->live_turn().working_indicator().detail(), std::nullopt);
  // Here the ids are swapped: the command is "turn-8" and the finished event belongs to "turn-7",
  // so `result` has to stay empty. The next call has matching ids and fills it.
  ASSERT_TRUE(shell::shell_host::on_server_event(*app, app->live_turn(), term, "turn-8",
                                                 event::WorkProgress{"turn-7", std::nullopt, done_make}, result));
  EXPECT_FALSE(result);
  ASSERT_TRUE(shell::shell_host::on_server_event(*app, app->live_turn(), term, "turn-7",
                                                 event::WorkProgress{"turn-7", std::nullopt, done_make}, result));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->output, "ok\n");
}
TEST_F(ShellHostTest, FinishCommitsTheCellOfAResultOnly) {
  ASSERT_TRUE(begin({"make", "!make"}));
  // Counted after the start, so only what `finish` adds is measured.
  const size_t before = lines().size();
  // No result and an ended input: the outcome is Quit, the indicator stops and the line count
  // stays the same.
  auto done = shell::shell_host::finish(*app, app->live_turn(), app->status(), term, std::nullopt, /*watched=*/false);
  ASSERT_TRUE(done);
  EXPECT_TRUE(std::holds_alternative<commands::outcome::Quit>(*done));
  EXPECT_FALSE(app->live_turn().working_indicator().running());
  EXPECT_EQ(lines().size(), before);

  // The first finish stopped the indicator, so a second command is started before the other case:
  // a result with the input still watched.
  ASSERT_TRUE(begin({"ls", "!ls"}));
  event::ShellExecution listed;
  listed.command = "ls";
  listed.output = "a.cpp\nb.cpp";
  listed.status = dovek_protocol::v1::UserShellStatus::Completed;
  done = shell::shell_host::finish(*app, app->live_turn(), app->status(), term, listed, /*watched=*/true);
  ASSERT_TRUE(done);
  EXPECT_TRUE(std::holds_alternative<commands::outcome::Continue>(*done));
  auto all = lines();
  // At least three new lines: the heading and the two lines of output. It is fatal because the
  // next check indexes `all[before]`, the first line after the old ones.
  ASSERT_GE(all.size(), before + 3);
  EXPECT_NE(all[before].find("You ran ls"), std::string::npos) << all[before];
  EXPECT_NE(all.back().find("b.cpp"), std::string::npos) << all.back();
}
// A session opened for a switch ends the idle loop with it before anything else is done.// A failed rename stays in the
// open dialog for another try; a saved one closes it.// `/status` over a session whose requests the test answers.
}  // namespace
}  // namespace dovek_chat::app::shell
