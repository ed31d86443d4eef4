/*
 * Runs the `list` and `stop` commands against a fake server and compares the lines they commit as
 * plain strings. `run` drives one command to its end on a small runtime, captures what it commits
 * and flattens the lines through `shown`, which marks dim ones with "~". Each test sets the fake's
 * canned answer first and then calls `run`, so the text, the dimming and the handling of failures
 * are checked together.
 */
#include "dovek-chat/app/shell/background_shells.h"

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"

namespace dovek_chat::app::shell::background_shells {
namespace {

using dovek_tui::custom_terminal::buffer::Line;
namespace modifier = dovek_tui::custom_terminal::buffer::modifier;

// The line's text, with "~" in front of a dim one.
std::string shown(const Line& line) {
  std::string s;
  for (const auto& span : line.spans) s += span.text;
  // Only the first span's style is looked at, and it must be exactly dim. The bold heading
  // therefore shows no mark, and its boldness goes unchecked.
  return (!line.spans.empty() && line.spans[0].style.add == modifier::kDim ? "~" : "") + s;
}

std::vector<std::string> shown(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(shown(l));
  return out;
}

// Both answers are members that the test fills before a run. They are copied out on each call, so
// the same answer can be served again.
struct FakeServer final : ShellServer {
  dovek_async::Async<std::expected<std::vector<ListedProcess>, std::string>> list_processes() override {
    co_return processes;
  }
  dovek_async::Async<std::expected<std::optional<uint64_t>, std::string>> stop_processes() override { co_return stop; }
  std::expected<std::vector<ListedProcess>, std::string> processes;
  std::expected<std::optional<uint64_t>, std::string> stop;
};

std::vector<std::string> run(dovek_async::Async<std::expected<void, std::string>> (*cmd)(ShellServer&, const Commit&),
                             FakeServer& server) {
  dovek_async::Runtime rt(1, 1);
  std::vector<Line> committed;
  // A later commit replaces an earlier one, so the result shows the last batch of lines only.
  Commit commit = [&](std::vector<Line> lines) -> std::expected<void, std::string> {
    committed = std::move(lines);
    return {};
  };
  std::optional<std::expected<void, std::string>> r;
  dovek_async::block_on(rt.executor(), dovek_async::into(cmd(server, commit), r));
  // Holds for failing servers too: the command must finish, and must succeed once its line is
  // committed.
  EXPECT_TRUE(r && *r);
  return shown(committed);
}

TEST(BackgroundShells, PsRows) {
  FakeServer server;
  server.processes = std::vector<ListedProcess>{};
  EXPECT_EQ(run(list, server), (std::vector<std::string>{"Background terminals", "~  no terminals running"}));

  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("line " + std::to_string(i));
  // The tab and the escape character each come out as one space, which leaves "[2J" as harmless
  // text. The ten lines of the second process are cut to three.
  server.processes = std::vector<ListedProcess>{
      {.id = 3, .command = "npm\trun dev\x1b[2J", .output = {"ready\x1b", "ok"}},
      {.id = 12, .command = "tail -f log", .output = ten},
  };
  EXPECT_EQ(run(list, server), (std::vector<std::string>{
                                   "Background terminals",
                                   "  \u2022 3  npm run dev [2J",
                                   "~      ready ",
                                   "~      ok",
                                   "  \u2022 12  tail -f log",
                                   "~      line 0",
                                   "~      line 1",
                                   "~      line 2",
                               }));
  // A failure replaces the whole listing, heading included, with its own text.
  server.processes = std::unexpected(std::string("The Dovek server did not list its processes"));
  EXPECT_EQ(run(list, server), std::vector<std::string>{"~The Dovek server did not list its processes"});
}

TEST(BackgroundShells, StopOutcomes) {
  // A count of 0 and an empty optional must give different lines, and a failure's text is passed
  // through unchanged behind the dim mark.
  struct Case {
    std::expected<std::optional<uint64_t>, std::string> outcome;
    const char* line;
  } cases[] = {
      {std::optional<uint64_t>{0}, "~\u2022 no background shell processes"},
      {std::optional<uint64_t>{2}, "~\u2022 stopped 2 background shell process(es)"},
      {std::optional<uint64_t>{}, "~The Dovek server did not stop its processes"},
      {std::unexpected(std::string("The Dovek server is not reachable")), "~The Dovek server is not reachable"},
  };
  for (const auto& c : cases) {
    FakeServer server;
    server.stop = c.outcome;
    EXPECT_EQ(run(stop, server), std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace dovek_chat::app::shell::background_shells
