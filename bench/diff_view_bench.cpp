// `/diff` of a 5,000-line change in a real repository, from the start of the computation to its
// first screen drawn on a 200 x 60 terminal: git's runs, the text turned into lines, one frame.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "async/race.h"
#include "async/runtime.h"
#include "bench/smoke.h"
#include "dovek-chat/app/git_diff/diff_viewer_host.h"
#include "dovek-chat/app/git_diff/runner.h"
#include "dovek-tui/custom_terminal/terminal.h"
#include "env/environment.h"
#include "testing/temp_home.h"

namespace dovek_bench {

namespace {

namespace ct = dovek_tui::custom_terminal;
namespace host = dovek_chat::app::git_diff::diff_viewer_host;
using ct::buffer::Line;
using ct::buffer::Span;
using ct::buffer::Style;

constexpr uint16_t kWidth = 200, kHeight = 60;

// Starts from the process's own variables, so that git and sh are still found on PATH, then shuts
// out the global and system git configuration, which could change the diff. With those gone git
// has no identity to commit with, so the author and committer variables supply one.
dovek_env::Environment git_env() {
  auto vars = dovek_env::Environment::capture().variables();
  vars["GIT_CONFIG_GLOBAL"] = "/dev/null";
  vars["GIT_CONFIG_NOSYSTEM"] = "1";
  vars["GIT_AUTHOR_NAME"] = vars["GIT_COMMITTER_NAME"] = "b";
  vars["GIT_AUTHOR_EMAIL"] = vars["GIT_COMMITTER_EMAIL"] = "b@example.com";
  return dovek_env::Environment(std::move(vars), std::nullopt);
}

// Lines with the diff colours, as the transcript's renderer gives them.
std::vector<Line> styled_lines(std::string_view text) {
  // A newline ends a line and does not start another: "a\n\nb" gives "a", an empty line and "b",
  // while "a\n" gives "a" alone. Empty text gives no lines.
  std::vector<Line> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(start, end - start);
    Style style;
    if (l.starts_with('+')) style.bg = ct::buffer::Indexed{22};
    else if (l.starts_with('-')) style.bg = ct::buffer::Indexed{52};
    out.push_back(Line({Span{.text = std::string(l), .style = style}}));
    start = end + 1;
  }
  return out;
}

void diff_of_5000_changed_lines_to_first_screen(benchmark::State& state) {
  dovek_testing::TempDir repo;
  dovek_async::Runtime rt(2, 2);
  dovek_chat::app::git_diff::ProcessGitRunner runner(git_env());
  // Runs a script in the repository through the same runner that is measured later, and blocks
  // until it has ended. It is used before the timed loop only.
  auto sh = [&](std::string script) {
    std::optional<std::expected<dovek_chat::app::git_diff::GitOutput, std::string>> r;
    dovek_async::block_on(
        rt.executor(),
        dovek_async::into(runner.run({.args = {"sh", "-c", std::move(script)}, .cwd = repo.path(), .env = {}}), r));
  };
  // The first file is committed and the second left uncommitted in the working tree. No line is
  // the same in both, so the diff holds 5,000 removals and 5,000 additions.
  sh("git init -q -b main . && seq 1 5000 | sed 's/^/original line /' > big.txt && git add big.txt && "
     "git commit -qm init && seq 1 5000 | sed 's/^/changed line /' > big.txt");
  int out = ::open("/dev/null", O_WRONLY);
  size_t lines = 0;
  for (auto _ : state) {
    // A new terminal each time, so that no iteration draws over the frame of the one before.
    ct::terminal::Terminal t = ct::terminal::Terminal::fixed(out, {.width = kWidth, .height = kHeight});
    t.set_viewport_area({.x = 0, .y = 0, .width = kWidth, .height = kHeight});
    host::DiffView view = host::loading_view();
    std::optional<std::vector<Line>> computed;
    dovek_async::block_on(rt.executor(),
                          dovek_async::into(host::compute_lines(runner, repo.path(), styled_lines), computed));
    view.lines = std::move(*computed);
    lines = view.lines.size();
    (void)host::draw(view, t);
  }
  ::close(out);
  state.counters["diff_lines"] = static_cast<double>(lines);
}

}  // namespace

// Real time, because much of the work is done in git's own processes, which this thread's CPU time
// leaves out.
BENCHMARK(diff_of_5000_changed_lines_to_first_screen)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(dovek_bench::sized(10, 1));

}  // namespace dovek_bench
