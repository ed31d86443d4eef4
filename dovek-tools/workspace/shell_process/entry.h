#pragma once

// One shell process of a manager and the tasks that watch it: its output readers, its exit
// watcher, its deadline and its termination. Used by the manager's own sources only.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "async/loop.h"
#include "async/published.h"
#include "async/serial.h"
#include "async/waiters.h"
#include "dovek-tools/workspace/shell_process/manager.h"
#include "dovek-tools/workspace/shell_process/output_buffer.h"
#include "execution-contracts/progress.h"
#include "process/child.h"

namespace dovek_process {
class PipeReader;
class PipeWriter;
}  // namespace dovek_process

namespace dovek_tools::shell_process {

using Clock = std::chrono::steady_clock;

// Output the model has not seen yet, within a byte bound; what was pushed out is counted.
struct PendingOutput {
  std::deque<std::string> lines;
  uint64_t bytes = 0, truncated = 0;
  void push_line(std::string line, uint64_t dropped_before);
};

// The last three output lines, oldest first.
struct RecentLines {
  std::array<std::shared_ptr<const std::string>, 3> lines;
  size_t count = 0;
  std::vector<std::string> texts() const;
};

// A process and what its tasks share. Its output readers, exit watcher and deadline run on the
// loop it was launched from, and every operation on it is carried there (`on_loop`): the fields
// marked so are that loop's alone. What other threads read (the listing, the table's pruning) is
// atomic or published.
class ProcessEntry {
 public:
  ProcessEntry(uint64_t id, std::shared_ptr<dovek_process::Child> child, std::string command,
               std::optional<uint64_t> timeout_secs, bool writable_stdin,
               std::shared_ptr<const ToolchainHost> toolchain, std::optional<dovek_async::Loop> loop)
      : id(id),
        command(std::move(command)),
        timeout_secs(timeout_secs),
        writable_stdin(writable_stdin),
        toolchain(std::move(toolchain)),
        loop(loop),
        child(std::move(child)) {}

  // Renumbered by a hand-over to another manager.
  std::atomic<uint64_t> id;
  const std::string command;
  const std::optional<uint64_t> timeout_secs;
  const bool writable_stdin;
  // Held for the process's lifetime: the toolchain its PATH points into.
  const std::shared_ptr<const ToolchainHost> toolchain;
  // The owner; none when it was launched off every runtime loop (then on one thread only).
  const std::optional<dovek_async::Loop> loop;
  const std::shared_ptr<dovek_process::Child> child;
  std::shared_ptr<dovek_async::Waiters> changed = std::make_shared<dovek_async::Waiters>();
  std::atomic<uint64_t> version{0};
  std::atomic<bool> deadline_exceeded{false}, stop_requested{false};
  // The last three lines of output, for listings from any thread.
  dovek_async::Published<RecentLines> recent{std::make_shared<const RecentLines>()};
  std::atomic<Clock::rep> last_activity{Clock::now().time_since_epoch().count()};

  // The owner loop's alone.
  dovek_async::Serial ops, stdin_writes;  // a poll, write or stop at a time; one write at a time
  // One termination at a time: a second one finds the process ended by the first.
  dovek_async::Serial terminations;
  std::shared_ptr<dovek_process::PipeWriter> stdin_pipe;
  bool stdin_closed = false;
  PendingOutput pending;
  int open_streams = 0;

  void notify();
  std::optional<int> exit_status();
  void touch();
  Clock::time_point last_active() const { return Clock::time_point(Clock::duration(last_activity.load())); }
  // On the owner loop.
  void close_stdin();
  void stream_closed();
  void push_output_line(std::string line, uint64_t dropped_before);
};

// Runs `op` (a callable that returns an Async) on the entry's loop and resumes the caller on its
// own; in place when there is no owner loop.
template <class F>
auto on_loop(const ProcessEntry& e, F op) -> decltype(op()) {
  if (e.loop) return dovek_async::call(*e.loop, std::move(op));
  return op();
}

// On the owner loop, as the rest of this file. Moves the pending output into `buf` and, line by
// line, to `progress`.
void stream_pending_output(ProcessEntry& e, OutputBuffer& buf,
                           const std::optional<dovek_execution_contracts::progress::ToolChunkTx>& progress);
dovek_async::Async<void> wait_streams_closed(std::shared_ptr<ProcessEntry> e, Clock::duration limit);
// Stops the process and its group: SIGTERM, 150 ms of grace, SIGKILL. False when it had
// already exited.
dovek_async::Async<bool> terminate(std::shared_ptr<ProcessEntry> e, bool mark_stopped);

// Starts the output readers, the exit watcher and, with a deadline, the deadline task. With
// `structured`, standard output goes there line by line instead of to the pending output.
void start_watchers(dovek_async::Executor ex, const std::shared_ptr<ProcessEntry>& e,
                    std::shared_ptr<dovek_process::PipeReader> out, std::shared_ptr<dovek_process::PipeReader> err,
                    std::optional<Clock::time_point> deadline, std::optional<StructuredLineSender> structured);

// The wait that ends every launch, poll and write.
dovek_async::Async<ShellRunOutput> wait_for_output(
    ShellProcessManager& m, std::shared_ptr<ProcessEntry> e, uint64_t window_ms,
    dovek_execution_contracts::cancel::CancelToken cancel,
    std::optional<dovek_execution_contracts::progress::ToolChunkTx> progress, WaitKind kind);
// The final answer of a process whose exit is known.
dovek_async::Async<ShellRunOutput> finalize_exited(
    ShellProcessManager& m, std::shared_ptr<ProcessEntry> e, int status, OutputBuffer buf,
    std::optional<dovek_execution_contracts::progress::ToolChunkTx> progress);
ShellRunOutput base_output(const ProcessEntry& e);

}  // namespace dovek_tools::shell_process
