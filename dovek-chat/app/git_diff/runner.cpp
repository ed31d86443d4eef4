#include "dovek-chat/app/git_diff/runner.h"

#include <map>
#include <memory>

#include "async/race.h"
#include "process/child.h"
#include "process/pipes.h"

namespace dovek_tui::git_diff {

using dovek_async::Async;

namespace {

// Far beyond any diff the viewer can show; only a runaway child reaches it.
constexpr size_t kCaptureLimit = size_t{1} << 30;

Async<void> read_into(const dovek_fs::file::Fd& fd, std::string& out) {
  auto read = dovek_process::read_to_end(fd, out, kCaptureLimit);
  (void)co_await std::move(read);
}

Async<void> capture(std::shared_ptr<dovek_process::Child> child, GitOutput& out, bool& done) {
  auto both = dovek_async::all_of(read_into(child->out, out.std_out), read_into(child->err, out.std_err));
  co_await std::move(both);
  auto wait = dovek_process::wait_exit(child);
  int raw = co_await std::move(wait);
  dovek_process::ExitStatus status{raw};
  out.code = raw == -1 ? -1 : status.code().value_or(-1);
  done = true;
}

}  // namespace

[[nodiscard]] Async<std::expected<GitOutput, RunFailure>> run_bounded(const dovek_env::Environment& base,
                                                                      GitInvocation inv,
                                                                      std::chrono::milliseconds limit) {
  if (inv.args.empty()) co_return std::unexpected(RunFailure{.kind = RunFailure::Empty, .cause = {}});
  auto vars = base.variables();
  for (auto& [k, v] : inv.env) vars[k] = v;
  dovek_process::Spec spec;
  spec.program = inv.args.front();
  spec.args.assign(inv.args.begin() + 1, inv.args.end());
  auto path = vars.find("PATH");
  spec.path = path == vars.end() ? std::string() : path->second;
  spec.search = dovek_process::Search::Path;
  spec.env = dovek_env::Environment(std::move(vars), base.home());
  if (!inv.cwd.empty()) spec.cwd = inv.cwd;
  spec.in = dovek_process::Stream::Null;
  spec.own_process_group = true;
  spec.on_drop = dovek_process::OnDrop::KillGroup;
  auto spawned = dovek_process::spawn(spec);
  if (!spawned) co_return std::unexpected(RunFailure{.kind = RunFailure::Start, .cause = spawned.error().message()});
  std::shared_ptr<dovek_process::Child> child = std::move(*spawned);
  GitOutput out;
  bool done = false;
  auto race = dovek_async::first_of(capture(child, out, done), dovek_async::sleep_for(limit));
  co_await std::move(race);
  if (!done) {
    child->kill();
    auto wait = dovek_process::wait_exit(child);
    co_await std::move(wait);
    co_return std::unexpected(RunFailure{.kind = RunFailure::TimedOut, .cause = {}});
  }
  co_return out;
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
  co_return std::unexpected("git command timed out after " + std::to_string(limit_.count() / 1000) + "s");
}

}  // namespace dovek_tui::git_diff
