/*
 * Exercises the work the App shows while it is under way: a shell command from begin through its
 * progress events to finish, a rename made from its dialog, and the rows of show_status. The App
 * draws to /dev/null and its transcript is read back as plain text. Where an operation asks the
 * server, it runs as a spawned task while the test takes the request from the harness and replies
 * to it.
 */
#include "dovek-tui/app/shell_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "async/task.h"
#include "dovek-tui/app/rename_host.h"
#include "dovek-tui/app/server_dispatch.h"
#include "dovek-tui/server_session/session_testing.h"

namespace dovek_tui::app {
namespace {

namespace input = custom_terminal::input;
namespace v1 = dovek_protocol::v1;
using input::Key;
using input::KeyCode;

std::string text_of(const Line& line) {
  std::string out;
  for (const auto& s : line.spans) out += s.text;
  return out;
}

struct Fd {
  int fd;
  explicit Fd(const char* path) : fd(::open(path, O_WRONLY)) {}
  ~Fd() { ::close(fd); }
};

// An App over a session whose daemon the test plays.
struct HostTest : ::testing::Test {
  // Declared first because the App is given the executor of the harness's runtime: members go in
  // reverse order, so the runtime outlives the App, the terminal and the descriptor.
  server_session::testing::Harness h;
  Fd null_fd{"/dev/null"};
  Terminal term = Terminal::fixed(null_fd.fd, {.width = 80, .height = 30});
  std::unique_ptr<App> app;

  HostTest() {
    auto [tx, rx] = event::channel();
    app = std::make_unique<App>(App::Init{.animate = false}, h.rt.executor(), std::move(tx), std::move(rx));
  }
  ~HostTest() override { app.reset(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Blank lines are kept, so sizes and positions are those of the transcript.
    for (const auto& l : app->transcript.lines) out.push_back(text_of(l));
    return out;
  }
  // Compares whole lines, not parts: a row wanted as "  Model: " must have nothing after the
  // label.
  bool has_line(std::string_view text) const {
    for (const auto& l : lines())
      if (l == text) return true;
    return false;
  }
};

TEST(ShellHostKeys, EscAndCtrlCStopTheCommand) {
  struct Case {
    const char* name;
    std::optional<input::Event> event;
    bool cancels;
    bool watched;
  };
  auto key = [](KeyCode c, char32_t ch = 0, uint8_t m = 0) {
    return std::optional<input::Event>(Key{.code = c, .ch = ch, .number = 0, .modifiers = m});
  };
  // Ctrl+C counts with Shift and a capital C as well, but neither the letter nor Ctrl alone is
  // enough. An event of none means the input has ended: the command is cancelled and there is
  // nothing left to watch.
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
    // A new token for each case, as a cancelled one would spoil the cases after it.
    dovek_client::cancel::Cancellation cancel;
    EXPECT_EQ(shell_host::on_term_event(c.event, cancel), c.watched) << c.name;
    EXPECT_EQ(cancel.is_cancelled(), c.cancels) << c.name;
  }
}

TEST_F(HostTest, ABlankCommandIsNotStarted) {
  auto began = shell_host::begin(*app, term, {"   ", "!   "});
  ASSERT_TRUE(began);
  // The outer value says that nothing failed, the inner one whether a command began; a blank
  // command gives false and a hint.
  EXPECT_FALSE(*began);
  EXPECT_FALSE(app->working_indicator.running());
  EXPECT_TRUE(has_line("type a command after !"));

  began = shell_host::begin(*app, term, {"ls -l", "!ls -l"});
  ASSERT_TRUE(began);
  EXPECT_TRUE(*began);
  EXPECT_TRUE(app->working_indicator.running());
  EXPECT_EQ(app->working_indicator.label(), "Running shell command");
  EXPECT_EQ(app->working_indicator.detail(), "$ ls -l");
}

TEST_F(HostTest, ProgressOfTheCommandAndOfOtherWork) {
  ASSERT_TRUE(shell_host::begin(*app, term, {"make", "!make"}));
  // Filled by on_server_event when the awaited command's execution arrives; it stays none through
  // all the progress lines before that.
  std::optional<event::ShellExecution> result;
  event::ShellExecution done_make;
  done_make.command = "make";
  done_make.output = "ok\n";
  done_make.status = 1;
  // A failed ASSERT_TRUE returns from this lambda only, so the test goes on to its next check.
  auto progress = [&](std::string id, std::optional<std::string> line) {
    ASSERT_TRUE(shell_host::on_server_event(*app, term, "turn-7",
                                            event::WorkProgress{std::move(id), std::move(line), std::nullopt}, result));
  };
  progress("turn-7", "compiling a.cpp");
  EXPECT_EQ(app->working_indicator.detail(), "compiling a.cpp");
  // The awaited turn is still turn-7, so a line of turn-8 is taken without an error and leaves the
  // detail alone.
  progress("turn-8", "another command's line");
  EXPECT_EQ(app->working_indicator.detail(), "compiling a.cpp");
  // A blank line clears the detail instead of showing blanks.
  progress("turn-7", "   ");
  EXPECT_EQ(app->working_indicator.detail(), std::nullopt);
  // The roles are turned round: turn-8 is awaited and the finished execution is turn-7's, so it
  // must not be taken as the result.
  ASSERT_TRUE(shell_host::on_server_event(*app, term, "turn-8", event::WorkProgress{"turn-7", std::nullopt, done_make},
                                          result));
  EXPECT_FALSE(result);
  ASSERT_TRUE(shell_host::on_server_event(*app, term, "turn-7", event::WorkProgress{"turn-7", std::nullopt, done_make},
                                          result));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->output, "ok\n");
}

TEST_F(HostTest, FinishCommitsTheCellOfAResultOnly) {
  ASSERT_TRUE(shell_host::begin(*app, term, {"make", "!make"}));
  // Counted after begin, so that a change can only come from finish.
  const size_t before = lines().size();
  // Neither a result nor a watched input: the outcome is Quit, the indicator stops and no cell is
  // written.
  auto done = shell_host::finish(*app, term, std::nullopt, /*watched=*/false);
  ASSERT_TRUE(done);
  EXPECT_TRUE(std::holds_alternative<idle_dispatch::outcome::Quit>(*done));
  EXPECT_FALSE(app->working_indicator.running());
  EXPECT_EQ(lines().size(), before);

  ASSERT_TRUE(shell_host::begin(*app, term, {"ls", "!ls"}));
  event::ShellExecution listed;
  listed.command = "ls";
  listed.output = "a.cpp\nb.cpp";
  listed.status = 1;
  done = shell_host::finish(*app, term, listed, /*watched=*/true);
  ASSERT_TRUE(done);
  EXPECT_TRUE(std::holds_alternative<idle_dispatch::outcome::Continue>(*done));
  auto all = lines();
  // The header and the two output lines make at least 3. The count before still marks where the
  // cell starts, as neither the finish without a result nor the second begin added a line; the
  // check also guards the index below.
  ASSERT_GE(all.size(), before + 3);
  EXPECT_NE(all[before].find("You ran ls"), std::string::npos) << all[before];
  EXPECT_NE(all.back().find("b.cpp"), std::string::npos) << all.back();
}

// A failed rename stays in the open dialog for another try; a saved one closes it.
TEST_F(HostTest, RenameFailureGoesToTheDialog) {
  app->dialog.emplace(rename_dialog::RenameDialog("s1", "Old"));
  auto answer = [&](std::string id, std::optional<std::string> title) {
    auto r = h.request();
    ASSERT_TRUE(r && r->session_change_request());
    v1::Response reply;
    reply.set_session_update_response() = {std::move(id), std::move(title), false, false};
    h.reply(r->id, std::move(reply));
  };
  // The rename waits for an answer that this thread has to give, so it runs as its own task.
  auto op = dovek_async::spawn(h.rt.executor(), rename_host::rename(*app, term, *h.session, "s1", "New"));
  // An answer that names session s2 does not count as the rename of s1, even with the right title.
  answer("s2", "New");
  ASSERT_TRUE(op.wait());
  ASSERT_TRUE(app->dialog);
  EXPECT_EQ(std::get<rename_dialog::RenameDialog>(*app->dialog).error, "The Dovek server did not rename the session");
  EXPECT_FALSE(has_line("Session renamed to: New"));

  op = dovek_async::spawn(h.rt.executor(), rename_host::rename(*app, term, *h.session, "s1", "New"));
  // The title in the answer differs from the one asked for, which shows that the notice uses the
  // server's.
  answer("s1", "New (saved)");
  ASSERT_TRUE(op.wait());
  EXPECT_FALSE(app->dialog);
  EXPECT_TRUE(has_line("Session renamed to: New (saved)"));
}

// `/status` over a session whose requests the test answers.
TEST_F(HostTest, StatusFillsTheSessionRows) {
  status::StatusSnapshot base;
  base.working_dir = "/w";
  base.connection = "base connection";
  base.title = "base title";
  // The coroutine reads base through the lambda's reference, so base must live until the operation
  // has ended.
  server_dispatch::BaseRecord record =
      [&]() -> dovek_async::Async<std::expected<std::optional<status::StatusSnapshot>, std::string>> {
    co_return base;
  };
  auto op = dovek_async::spawn(h.rt.executor(), server_dispatch::show_status(*app, term, *h.session, record));
  // Three requests are expected, and each is answered by its kind, so their order does not matter.
  // A fourth would get no reply.
  for (int answered = 0; answered < 3; ++answered) {
    auto r = h.request();
    ASSERT_TRUE(r);
    v1::Response reply;
    if (r->thread_tools_read_request()) {
      reply.set_thread_tools().tool_count = 12;
    } else if (r->shell_list_request()) {
      reply.set_shell_processes().processes = {{1, "a", {}}, {2, "b", {}}, {3, "c", {}}};
    } else {
      ASSERT_TRUE(r->session_list_request());
      // The list is empty, so s1 is not found in it and its title is "not saved yet", not the
      // base's title.
      reply.set_session_list_response();
    }
    h.reply(r->id, std::move(reply));
  }
  ASSERT_TRUE(op.wait());
  // The working directory is the base's own, while its connection and title give way to the
  // session's.
  for (const char* row : {"  Session: s1", "  Title: not saved yet", "  Connection: Dovek daemon v0.1.116",
                          "  Working dir: /w", "  Registered tools: 12", "  Background shells: 3 running", "  Model: "})
    EXPECT_TRUE(has_line(row)) << row;
}

TEST_F(HostTest, StatusWithoutAnOpenSession) {
  // Set before the status is asked for; the same text then fills the rows for tools and shells.
  h.session->ready().set(server_session::readiness::Failed{"The session ended."});
  server_dispatch::BaseRecord record =
      []() -> dovek_async::Async<std::expected<std::optional<status::StatusSnapshot>, std::string>> {
    status::StatusSnapshot base;
    base.model = "not open yet";
    co_return base;
  };
  ASSERT_TRUE(server_session::testing::wait_for(h, server_dispatch::show_status(*app, term, *h.session, record)));
  for (const char* row : {"  Session: not open yet", "  Title: unavailable", "  Registered tools: The session ended.",
                          "  Background shells: The session ended.", "  Model: not open yet"})
    EXPECT_TRUE(has_line(row)) << row;
  // With no open session the rows are made without a request to the server.
  EXPECT_FALSE(h.server->take_ready());
}

TEST_F(HostTest, StatusOfAnExternalAgentIsItsCard) {
  dovek_client::settings::SessionSettings s;
  s.provider = "claude";
  s.model = "opus";
  s.backend = 2;
  s.execution_policy = "asks before edits";
  app->settings = s;
  // Tells whether the base record was run at all.
  bool asked = false;
  server_dispatch::BaseRecord record =
      [&]() -> dovek_async::Async<std::expected<std::optional<status::StatusSnapshot>, std::string>> {
    asked = true;
    co_return std::nullopt;
  };
  ASSERT_TRUE(server_session::testing::wait_for(h, server_dispatch::show_status(*app, term, *h.session, record)));
  auto all = lines();
  ASSERT_GE(all.size(), 3u);
  // Compares only the last three lines, so earlier ones do not matter; the size check above keeps
  // end() - 3 in range.
  EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
            (std::vector<std::string>{"claude \u00b7 opus", "asks before edits",
                                      "Native login, tools and inference history; Dovek owns this transcript and "
                                      "viewer."}));
  // The card comes from the App's settings: neither the base record nor the server is asked.
  EXPECT_FALSE(asked);
  EXPECT_FALSE(h.server->take_ready());
}

}  // namespace
}  // namespace dovek_tui::app
