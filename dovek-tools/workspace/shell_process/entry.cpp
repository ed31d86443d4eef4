#include "dovek-tools/workspace/shell_process/entry.h"

#include <signal.h>

#include <algorithm>
#include <functional>

#include "async/race.h"
#include "fs/io_error.h"
#include "log/log.h"
#include "process/pipes.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_tools::shell_process {

using dovek_async::Async;
using dovek_execution_contracts::progress::ToolChunkTx;

namespace {

constexpr size_t kPendingLine = 49151, kPendingBytes = 49152, kRecentLine = 4096;
// The longest structured line, its line feed included.
constexpr size_t kStructuredLine = 65536;

}  // namespace

void PendingOutput::push_line(std::string line, uint64_t dropped_before) {
  truncated += dropped_before;
  if (line.size() > kPendingLine) {
    size_t start = dovek_text::ceil_char_boundary(line, line.size() - kPendingLine);
    truncated += start;
    line.erase(0, start);
  }
  bytes += line.size() + 1;
  lines.push_back(std::move(line));
  while (bytes > kPendingBytes && !lines.empty()) {
    bytes -= lines.front().size() + 1;
    truncated += lines.front().size() + 1;
    lines.pop_front();
  }
}

void ProcessEntry::notify() {
  version.fetch_add(1);
  changed->notify_all();
}

std::optional<int> ProcessEntry::exit_status() {
  if (auto s = child->status()) return s;
  auto s = child->try_wait();
  if (s) notify();
  return s;
}

std::vector<std::string> RecentLines::texts() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) out.push_back(*lines[i]);
  return out;
}

void ProcessEntry::touch() { last_activity.store(Clock::now().time_since_epoch().count()); }

void ProcessEntry::close_stdin() {
  if (stdin_pipe) {
    stdin_pipe.reset();
    stdin_closed = true;
  }
}

void ProcessEntry::stream_closed() {
  if (open_streams > 0) --open_streams;
  notify();
}

void ProcessEntry::push_output_line(std::string line, uint64_t dropped_before) {
  // The readers, on the owner loop, are the list's only writers: what they published, shifted,
  // sharing the kept lines, with this one.
  auto kept = std::make_shared<std::string>(
      line.size() <= kRecentLine ? line : std::string(dovek_text::utf8_prefix(line, 4093)) + "\xE2\x80\xA6");
  auto before = recent.load();
  auto next = std::make_shared<RecentLines>();
  size_t keep = std::min<size_t>(before->count, 2);
  for (size_t i = 0; i < keep; ++i) next->lines[i] = before->lines[before->count - keep + i];
  next->lines[keep] = std::move(kept);
  next->count = keep + 1;
  recent.store(std::move(next));
  pending.push_line(std::move(line), dropped_before);
  notify();
}

void stream_pending_output(ProcessEntry& e, OutputBuffer& buf, const std::optional<ToolChunkTx>& progress) {
  PendingOutput drained;
  std::swap(drained, e.pending);
  if (drained.truncated > 0) buf.push_line("[truncated " + std::to_string(drained.truncated) + " bytes before poll]");
  for (auto& l : drained.lines) {
    if (progress) progress->send(l);
    buf.push_line(l);
  }
}

Async<void> wait_streams_closed(std::shared_ptr<ProcessEntry> e, Clock::duration limit) {
  std::function<bool()> ready = [e] { return e->open_streams == 0; };
  auto wait = dovek_async::wait_until(e->changed, std::move(ready));
  auto timer = dovek_async::sleep_for(limit);
  auto race = dovek_async::first_of(std::move(wait), std::move(timer));
  co_await std::move(race);
}

Async<bool> terminate(std::shared_ptr<ProcessEntry> e, bool mark_stopped) {
  auto turn = co_await e->terminations.turn();
  if (e->exit_status()) {
    e->close_stdin();
    co_return false;
  }
  if (mark_stopped) e->stop_requested = true;
  e->child->signal_group(SIGTERM);
  co_await dovek_async::sleep_for(std::chrono::milliseconds(150));
  if (!e->exit_status()) {
    e->child->signal_group(SIGKILL);
    if (!e->exit_status()) e->child->signal_process(SIGKILL);
    auto wait = dovek_process::wait_exit(e->child);
    if (co_await std::move(wait) == -1)
      dovek_log::debug("dovek_tools::shell_process::entry", "shell process wait after kill failed",
                       {{"error", dovek_fs::io::IoError::from_errno(e->child->wait_error()).message()},
                        {"process_id", std::to_string(e->id.load())}});
  }
  e->notify();
  e->close_stdin();
  co_return true;
}

namespace {

// Reads the rest of a pipe and drops it. Closing the pipe instead would end the writer's next
// write with SIGPIPE: a build that once prints a byte that is not UTF-8 would be killed by it.
Async<void> discard_rest(dovek_process::PipeReader& r) {
  for (;;) {
    std::string chunk;
    auto op = r.read_line(chunk, 65536);
    auto err = co_await std::move(op);
    if (err || chunk.empty()) co_return;
  }
}

// Reads one pipe line by line. A line that is not UTF-8 ends the reading like the end of the
// stream: what follows on that pipe is read, but not kept.
Async<void> read_lines(std::shared_ptr<ProcessEntry> e, std::shared_ptr<dovek_process::PipeReader> r) {
  bool invalid = false;
  for (;;) {
    std::string line;
    uint64_t dropped = 0;
    bool eof = false;
    for (;;) {
      size_t before = line.size();
      auto op = r->read_line(line, 65536);
      auto err = co_await std::move(op);
      if (err || line.size() == before) {
        eof = true;
        break;
      }
      if (line.back() == '\n') break;
      if (line.size() > 1 << 20) {  // keep the start and the end of a runaway line
        const size_t head = dovek_text::floor_char_boundary(line, kRecentLine);
        const size_t tail = dovek_text::ceil_char_boundary(line, line.size() - kPendingLine - 4);
        // What is cut away is judged now; the kept end may still finish a character.
        if (!dovek_text::is_valid_utf8(std::string_view(line).substr(0, tail))) {
          invalid = true;
          break;
        }
        dropped += tail - head;
        line = line.substr(0, head) + line.substr(tail);
      }
    }
    if (invalid || !dovek_text::is_valid_utf8(line)) {
      if (!eof) {
        auto rest = discard_rest(*r);
        co_await std::move(rest);
      }
      break;
    }
    if (line.empty() && eof) break;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    while (!line.empty() && line.back() == '\r') line.pop_back();
    e->push_output_line(std::move(line), dropped);
    if (eof) break;
  }
  e->stream_closed();
}

// Hands standard output to the launcher's channel line by line. A line over the bound, a line
// that is not UTF-8, a read error or the end stops it; an unterminated last line is dropped.
Async<void> forward_structured_stdout(std::shared_ptr<ProcessEntry> e, std::shared_ptr<dovek_process::PipeReader> r,
                                      StructuredLineSender tx) {
  for (;;) {
    std::string line;
    auto op = r->read_line(line, kStructuredLine + 1);
    auto err = co_await std::move(op);
    if (err || line.empty() || line.back() != '\n' || line.size() > kStructuredLine) break;
    if (!dovek_text::is_valid_utf8(line)) break;
    line.resize(dovek_text::trim_end_line_breaks(line).size());
    auto sent = tx.send(std::move(line));
    co_await std::move(sent);
  }
  e->stream_closed();
}

Async<void> watch_exit(std::weak_ptr<ProcessEntry> weak, std::shared_ptr<dovek_process::Child> child) {
  auto wait = dovek_process::wait_exit(child);
  co_await std::move(wait);
  if (auto e = weak.lock()) e->notify();
}

Async<void> enforce_deadline(std::weak_ptr<ProcessEntry> weak, Clock::time_point deadline) {
  co_await dovek_async::sleep_until(deadline);
  auto e = weak.lock();
  if (!e || e->exit_status()) co_return;
  e->deadline_exceeded = true;
  co_await terminate(e, /*mark_stopped=*/false);
}

}  // namespace

void start_watchers(dovek_async::Executor ex, const std::shared_ptr<ProcessEntry>& e,
                    std::shared_ptr<dovek_process::PipeReader> out, std::shared_ptr<dovek_process::PipeReader> err,
                    std::optional<Clock::time_point> deadline, std::optional<StructuredLineSender> structured) {
  if (structured) dovek_async::detach(ex, forward_structured_stdout(e, std::move(out), std::move(*structured)));
  else dovek_async::detach(ex, read_lines(e, std::move(out)));
  dovek_async::detach(ex, read_lines(e, std::move(err)));
  dovek_async::detach(ex, watch_exit(e, e->child));
  if (deadline) dovek_async::detach(ex, enforce_deadline(e, *deadline));
}

}  // namespace dovek_tools::shell_process
