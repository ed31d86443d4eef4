// The wait that ends every launch, poll and write, and the answers it gives.

#include <functional>

#include "async/race.h"
#include "dovek-tools/workspace/shell_process/entry.h"

namespace dovek_tools::shell_process {

using dovek_async::Async;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_execution_contracts::progress::ToolChunkTx;

std::string append_status_line(std::string text, std::string_view line) {
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += line;
  return text;
}

std::pair<std::string, uint8_t> append_exit_status(std::string text, int status) {
  if ((status & 0x7F) != 0) {
    text = append_status_line(std::move(text), "Process exited without an exit code");
    return {append_status_line(std::move(text), "[killed by signal]"), 2};
  }
  return {append_status_line(std::move(text), "Process exited with code " + std::to_string((status >> 8) & 0xFF)), 1};
}

ShellRunOutput base_output(const ProcessEntry& e) {
  ShellRunOutput o;
  o.command = e.command;
  o.process_id = e.id.load();
  return o;
}

Async<ShellRunOutput> finalize_exited(ShellProcessManager& m, std::shared_ptr<ProcessEntry> e, int status,
                                      OutputBuffer buf, std::optional<ToolChunkTx> progress) {
  e->close_stdin();
  co_await wait_streams_closed(e, std::chrono::milliseconds(500));
  stream_pending_output(*e, buf, progress);
  m.remove(e->id);
  ShellRunOutput o = base_output(*e);
  std::string content = std::move(buf).finalize();
  if (e->stop_requested) {
    if (!content.empty() && !content.ends_with('\n')) content += '\n';
    o.content = content + "(stopped by user)";
    o.state.kind = ShellRunState::StoppedByUser;
  } else if (e->timeout_secs && e->deadline_exceeded) {
    o.content =
        append_status_line(std::move(content), "Command exceeded its explicit " + std::to_string(*e->timeout_secs) +
                                                   "-second deadline and was terminated.");
    o.state.kind = ShellRunState::DeadlineExceeded;
  } else {
    auto [text, lines] = append_exit_status(std::move(content), status);
    o.content = std::move(text);
    o.ui_hidden_suffix_lines = lines;
    o.state.kind = ShellRunState::Exited;
    if ((status & 0x7F) == 0) o.state.exit_code = (status >> 8) & 0xFF;
    o.success = status == 0;
  }
  co_return o;
}

namespace {

Async<ShellRunOutput> finish_cancelled_wait(ShellProcessManager& m, std::shared_ptr<ProcessEntry> e, OutputBuffer buf,
                                            WaitKind kind, std::optional<ToolChunkTx> progress) {
  if (kind == WaitKind::Foreground) {
    co_await terminate(e, /*mark_stopped=*/false);
    co_await wait_streams_closed(e, std::chrono::milliseconds(500));
    stream_pending_output(*e, buf, progress);
    m.remove(e->id);
    ShellRunOutput o = base_output(*e);
    std::string content = std::move(buf).finalize();
    if (!content.empty() && !content.ends_with('\n')) content += '\n';
    o.content = content + "(cancelled by user)";
    o.state.kind = ShellRunState::CancelledByUser;
    co_return o;
  }
  stream_pending_output(*e, buf, progress);
  if (auto st = e->exit_status()) co_return co_await finalize_exited(m, e, *st, std::move(buf), progress);
  ShellRunOutput o = base_output(*e);
  std::string id = std::to_string(o.process_id);
  if (kind == WaitKind::Poll) {
    o.content = append_status_line(std::move(buf).finalize(), "Poll cancelled for session ID " + id);
    o.state.kind = ShellRunState::PollCancelled;
  } else {
    o.content =
        append_status_line(std::move(buf).finalize(), "Input delivered; output wait cancelled for session ID " + id);
    o.state.kind = ShellRunState::WriteWaitCancelled;
  }
  co_return o;
}

// The end of a window of `window_ms` from `now`; a window the monotonic clock cannot hold from
// `now` on has none.
Clock::time_point window_end(Clock::time_point now, uint64_t window_ms) {
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  if (window_ms >= static_cast<uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::milliseconds(static_cast<int64_t>(window_ms));
}

ShellRunOutput running_answer(const ProcessEntry& e, OutputBuffer buf) {
  ShellRunOutput o = base_output(e);
  std::string hint = e.writable_stdin ? "use write_stdin, shell_wait, or shell_stop" : "use shell_wait or shell_stop";
  o.content =
      append_status_line(std::move(buf).finalize(), "Process running with session ID " + std::to_string(o.process_id) +
                                                        "\nBackground process IDs are transient; " + hint +
                                                        " before your final response.");
  o.state.kind = ShellRunState::Running;
  o.ui_hidden_suffix_lines = 2;
  return o;
}

}  // namespace

Async<ShellRunOutput> wait_for_output(ShellProcessManager& m, std::shared_ptr<ProcessEntry> e, uint64_t window_ms,
                                      CancelToken cancel, std::optional<ToolChunkTx> progress, WaitKind kind) {
  auto end = window_end(Clock::now(), window_ms);
  OutputBuffer buf;
  for (;;) {
    uint64_t seen = e->version.load();
    stream_pending_output(*e, buf, progress);
    if (cancel.is_cancelled()) co_return co_await finish_cancelled_wait(m, e, std::move(buf), kind, progress);
    if (auto st = e->exit_status()) co_return co_await finalize_exited(m, e, *st, std::move(buf), progress);
    if (Clock::now() >= end) {
      stream_pending_output(*e, buf, progress);
      if (auto st = e->exit_status()) co_return co_await finalize_exited(m, e, *st, std::move(buf), progress);
      co_return running_answer(*e, std::move(buf));
    }
    std::function<bool()> ready = [e, seen] { return e->version.load() != seen; };
    auto changed = dovek_async::wait_until(e->changed, std::move(ready));
    auto cancelled = cancel.cancelled();
    auto timer = dovek_async::sleep_until(end);
    auto race = dovek_async::first_of(std::move(cancelled), std::move(changed), std::move(timer));
    if (co_await std::move(race) == 0) co_return co_await finish_cancelled_wait(m, e, std::move(buf), kind, progress);
  }
}

}  // namespace dovek_tools::shell_process
