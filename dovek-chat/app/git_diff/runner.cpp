/*
 * Runs a child process to its end under a time limit and turns the result into an output or a
 * failure. run_bounded does the work and keeps the failure's kind; ProcessGitRunner::run adds its
 * own environment and limit and turns that kind into a message.
 */
#include "dovek-chat/app/git_diff/runner.h"

#include <optional>

#include "async/awaitable.h"
#include "process/git.h"

namespace dovek_chat::app::git_diff {

using dovek_async::Async;

namespace {

// Far beyond any diff the viewer can show; only a runaway child reaches it.
constexpr size_t kCaptureLimit = size_t{1} << 30;

}  // namespace

// `base` is held by reference across the wait, so the caller has to keep it alive until the
// operation ends. A nonzero exit is still an output here: callers have to look at `code`.
[[nodiscard]] Async<std::expected<GitOutput, RunFailure>> run_bounded(const dovek_env::Environment& base,
                                                                      GitInvocation inv,
                                                                      std::chrono::milliseconds limit) {
  using Kind = dovek_process::git::Failure::Kind;
  if (inv.args.empty()) co_return std::unexpected(RunFailure{.kind = RunFailure::Empty, .cause = {}});
  auto vars = base.variables();
  // Overrides a variable of the same name in `base`; among duplicates in `inv.env` the last one
  // wins.
  for (auto& [k, v] : inv.env) vars[k] = v;
  std::optional<std::filesystem::path> cwd;
  // An empty path is passed on as no directory at all.
  if (!inv.cwd.empty()) cwd = inv.cwd;
  auto running = dovek_process::git::run({
      .program = inv.args.front(),
      .args = std::vector<std::string>(inv.args.begin() + 1, inv.args.end()),
      .env = dovek_env::Environment(std::move(vars), base.home()),
      .cwd = std::move(cwd),
      .search = dovek_process::Search::Path,
      .output_limit = kCaptureLimit,
      .diagnostics_kept = kCaptureLimit,
      .time_limit = limit,
  });
  auto ran = co_await std::move(running);
  // Tested before the general failure below, which would report a timeout as a failed start.
  if (!ran && ran.error().kind == Kind::TimedOut)
    co_return std::unexpected(RunFailure{.kind = RunFailure::TimedOut, .cause = {}});
  if (!ran) co_return std::unexpected(RunFailure{.kind = RunFailure::Start, .cause = ran.error().error.message()});
  co_return GitOutput{
      .std_out = std::move(ran->out), .std_err = std::move(ran->err), .code = ran->status.code().value_or(-1)};
}

Async<std::expected<GitOutput, std::string>> ProcessGitRunner::run(GitInvocation invocation) {
  auto op = run_bounded(base_, std::move(invocation), limit_);
  auto r = co_await std::move(op);
  if (r) co_return std::move(*r);
  switch (r.error().kind) {
    case RunFailure::Empty:
      co_return std::unexpected(std::string("empty git command"));
    case RunFailure::Start:
      co_return std::unexpected("failed to run git: " + r.error().cause);
    case RunFailure::TimedOut:
      break;
  }
  // Whole seconds, rounded down: 30000 ms reads "30s", 1500 ms reads "1s".
  co_return std::unexpected("git command timed out after " + std::to_string(limit_.count() / 1000) + "s");
}

}  // namespace dovek_chat::app::git_diff
