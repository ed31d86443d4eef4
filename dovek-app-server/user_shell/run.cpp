/*
 * Drives a typed shell command from its first record to its last event. run_command writes the
 * start of the command to the chat and only then has launch run it. A run and a failed first write
 * both end in one record, which is handed to the chat and then sent as the Finished event. While
 * the command runs, launch sends Output events through the same notify, so lines go out first and
 * the outcome last.
 */
#include "dovek-app-server/user_shell/run.h"

#include <optional>
#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/readiness.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/history.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/live/work_turn.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-tools/workspace/shell_process/manager.h"
#include "dovek-tools/workspace/user_shell.h"
#include "execution-contracts/progress.h"
#include "log/log.h"

namespace dovek_app_server::user_shell {

namespace v1 = dovek_protocol::v1;
using dovek_session_store::format::UserShellExecution;
using dovek_session_store::format::UserShellStatus;
namespace shell_process = dovek_tools::shell_process;

v1::UserShellExecution to_wire(const UserShellExecution& record) { return history::user_shell_to_wire(record); }

// State has two alternatives, so one that is not Output holds Finished. It arrives by value, which
// lets its contents be moved into the event.
void notify(const live::LiveSession& session, const std::string& turn_id, State state) {
  v1::TurnEvent event;
  if (auto* output = std::get_if<Output>(&state)) {
    event.set_user_shell_progress().line = std::move(output->line);
  } else {
    event.set_user_shell_finished().execution = std::move(std::get<Finished>(state).execution);
  }
  live::send_turn_event(session, turn_id, std::move(event));
}

namespace {

// Hands the task's result back through `out`, which must outlive the wait; launch keeps it in its
// own frame and awaits this at once.
dovek_async::Async<void> joined(const dovek_async::TaskHandle<shell_process::RunResult>& task,
                                std::optional<shell_process::RunResult>& out) {
  auto op = task.join();
  out.emplace(co_await std::move(op));
}

// Runs the command to its end, showing the newest output line at each wake-up.
dovek_async::Async<shell_process::RunResult> launch(live::WorkContext& context, const std::string& command) {
  auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
  // The sender moves into the request, so this side keeps no copy that would hold the channel
  // open. The yield time equals the lifetime, 3600 s or 3,600,000 ms, so the foreground wait is as
  // long as the command may live.
  shell_process::LaunchRequest request{.command = command,
                                       .timeout_secs = kLifetimeSecs,
                                       .cwd = context.session->cwd(),
                                       .cancel = context.cancel,
                                       .yield_ms = kLifetimeSecs * 1000,
                                       .progress = std::move(tx),
                                       .writable_stdin = false,
                                       .wait_kind = shell_process::WaitKind::Foreground,
                                       .structured_stdout = std::nullopt};
  auto ex = co_await dovek_async::current_executor();
  auto running = dovek_async::spawn(ex, context.shells->launch(std::move(request)));
  // One wait for the launch's end and the next chunk, taking nothing: the chunk is read after.
  for (;;) {
    auto waiting = dovek_async::first_ready({running.readiness(), rx.readiness()});
    // Index 0 is the launch, 1 the channel. Chunks still queued when the launch is seen to have
    // ended are not shown; the outcome comes from the result.
    if (co_await std::move(waiting) == 0) break;
    auto chunk = rx.try_recv();
    // The progress channel closed: only the launch is left to wait for.
    if (!chunk) break;
    // With chunks a, b and c waiting, only c is kept, so a fast command causes at most one event
    // per wake-up, not one per chunk.
    std::string newest = std::move(*chunk);
    while (auto more = rx.try_recv()) newest = std::move(*more);
    if (auto line = dovek_tools::user_shell::latest_line(newest))
      notify(*context.session, context.turn_id, Output{*line});
  }
  std::optional<shell_process::RunResult> result;
  auto ending = joined(running, result);
  co_await std::move(ending);
  co_return std::move(*result);
}

}  // namespace

dovek_async::Async<void> run_command(live::WorkContext& context, std::string command) {
  auto& chat = context.session->chat(*context.chat);
  auto pool = context.host.runtime->blocking_executor();
  // The lambda borrows `chat` and `command`. That holds because the coroutine awaits it before
  // going on, which keeps both alive.
  auto recording =
      dovek_async::run_blocking(pool, [&chat, &command] { return chat.record_user_shell_started(command); });
  auto started = co_await std::move(recording);
  UserShellExecution record;
  if (!started) {
    dovek_log::warn("dovek_app_server::user_shell", "shell submission persistence failed",
                    {{"error", started.error().message()}});
    // This record stands in for a result: no process ran, so there is no exit code. It takes the
    // same way out as a real one, so the client still gets its Finished event.
    record = UserShellExecution{
        .command = command, .output = kNotSaved, .status = UserShellStatus::Failed, .exit_code = std::nullopt};
  } else {
    auto running = launch(context, command);
    auto answer = co_await std::move(running);
    record = dovek_tools::user_shell::execution(command, answer);
  }
  // The write is awaited before the event goes out, so Finished is not sent ahead of the attempt
  // to store the outcome.
  auto keeping = dovek_async::run_blocking(pool, [&chat, &record] { chat.record_user_shell_execution(record); });
  co_await std::move(keeping);
  notify(*context.session, context.turn_id, Finished{to_wire(record)});
}

}  // namespace dovek_app_server::user_shell
