#include "dovek-tools/workspace/shell/tool.h"

#include "dovek-tools/workspace/canvas/manager.h"

#include "async/awaitable.h"
#include "dovek-tools/workspace/shell/output.h"

namespace dovek_tools::shell {

using dovek_session_store::shell_command::ShellCommand;
using dovek_session_store::shell_command::ShellCommandState;
using shell_process::ShellRunState;

ShellResult map_run_result(shell_process::RunResult r) {
  if (!r) return std::unexpected(ShellError{ShellError::Process{std::move(r.error())}});
  ShellToolOutput out;
  out.content = std::move(r->content);
  out.ui_hidden_suffix_lines = r->ui_hidden_suffix_lines;
  switch (r->state.kind) {
    case ShellRunState::Exited:
      out.shell_command =
          ShellCommand{std::move(r->command), ShellCommandState{ShellCommandState::Exited{r->state.exit_code}}};
      break;
    case ShellRunState::Running:
      out.shell_command =
          ShellCommand{std::move(r->command), ShellCommandState{ShellCommandState::Running{r->process_id}}};
      break;
    case ShellRunState::DeadlineExceeded:
    case ShellRunState::CancelledByUser:
    case ShellRunState::PollCancelled:
      return std::unexpected(ShellError{ShellError::Failed{std::move(out.content)}});
    case ShellRunState::WriteWaitCancelled:
    case ShellRunState::StoppedByUser:
      break;
  }
  return shell_result_json(std::move(out));
}

dovek_async::Async<ShellResult> run_shell(ShellContext ctx, ShellArgs args) {
  std::filesystem::path cwd = ctx.default_cwd;
  if (args.cwd && !args.cwd->empty()) {
    if (!ctx.policy) {
      cwd = *args.cwd;
    } else {
      auto r = ctx.policy->resolve_read(*args.cwd);
      if (!r) co_return std::unexpected(ShellError{ShellError::Path{std::move(r.error())}});
      cwd = std::move(*r);
    }
  }
  if (ctx.cancel.is_cancelled())
    co_return std::unexpected(
        ShellError{ShellError::Process{{shell_process::types::ShellProcessError::CancelledBeforeLaunch{}}}});
  shell_process::LaunchRequest req;
  req.command = args.command;
  req.timeout_secs = args.timeout_secs;
  req.cwd = std::move(cwd);
  req.cancel = ctx.cancel;
  req.yield_ms = shell_wait_window_ms(args);
  req.progress = ctx.progress;
  req.writable_stdin = args.writable_stdin;
  req.wait_kind = shell_process::WaitKind::Poll;
  auto op = ctx.manager->launch(std::move(req));
  co_return map_run_result(co_await std::move(op));
}

dovek_async::Async<ShellResult> run_shell_wait(ShellContext ctx, ShellWaitArgs args) {
  auto op = ctx.manager->poll(args.process_id, shell_wait_window_ms(args), ctx.cancel, ctx.progress);
  co_return map_run_result(co_await std::move(op));
}

dovek_async::Async<ShellResult> run_write_stdin(ShellContext ctx, WriteStdinArgs args) {
  uint64_t window = shell_wait_window_ms(args);
  auto op = ctx.manager->write_stdin(args.session_id, args.chars, window, ctx.cancel, ctx.progress);
  co_return map_run_result(co_await std::move(op));
}

dovek_async::Async<ShellResult> run_shell_stop(ShellContext ctx, ShellStopArgs args) {
  // The preview table stays locked across the recovery cancellation and the stop, so a canvas
  // preview and its process are retired together.
  std::optional<canvas::PreviewTable::Guard> previews;
  std::optional<std::string> canvas_id;
  if (ctx.canvas) {
    auto locking = canvas::PreviewTable::lock(ctx.canvas->previews());
    previews.emplace(co_await std::move(locking));
    canvas_id = previews->find_by_process(args.process_id);
    if (canvas_id) {
      auto cancelling = ctx.canvas->cancel_recovery(*canvas_id);
      if (auto cancelled = co_await std::move(cancelling); !cancelled)
        co_return std::unexpected(ShellError{ShellError::Failed{cancelled.error().message()}});
    }
  }
  auto op = ctx.manager->stop_process(args.process_id);
  auto stopped = co_await std::move(op);
  if (stopped && canvas_id) previews->erase(*canvas_id);
  co_return map_run_result(std::move(stopped));
}

}  // namespace dovek_tools::shell
