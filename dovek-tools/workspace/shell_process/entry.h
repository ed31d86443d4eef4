#pragma once

// One shell process of a manager and the tasks that watch it: its output readers, its exit
// watcher, its deadline and its termination. Used by the manager's own sources only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/fwd.h"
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

// A lock for coroutines: waiting never blocks a thread.
class AsyncLock {
 public:
  class Guard {
   public:
    explicit Guard(std::shared_ptr<AsyncLock> l) : l_(std::move(l)) {}
    Guard(Guard&&) = default;
    ~Guard() {
      if (l_) l_->release();
    }

   private:
    std::shared_ptr<AsyncLock> l_;
  };
  static dovek_async::Async<Guard> acquire(std::shared_ptr<AsyncLock> self);

 private:
  void release();
  std::mutex mu_;
  bool held_ = false;
  std::shared_ptr<dovek_async::Waiters> waiters_ = std::make_shared<dovek_async::Waiters>();
};

// Output the model has not seen yet, within a byte bound; what was pushed out is counted.
struct PendingOutput {
  std::deque<std::string> lines;
  uint64_t bytes = 0, truncated = 0;
  void push_line(std::string line, uint64_t dropped_before);
};

class ProcessEntry {
 public:
  ProcessEntry(uint64_t id, std::shared_ptr<dovek_process::Child> child, std::string command,
               std::optional<uint64_t> timeout_secs, bool writable_stdin,
               std::shared_ptr<const ToolchainHost> toolchain)
      : id(id),
        command(std::move(command)),
        timeout_secs(timeout_secs),
        writable_stdin(writable_stdin),
        toolchain(std::move(toolchain)),
        child(std::move(child)) {}

  std::atomic<uint64_t> id;
  const std::string command;
  const std::optional<uint64_t> timeout_secs;
  const bool writable_stdin;
  // Held for the process's lifetime: the toolchain its PATH points into.
  const std::shared_ptr<const ToolchainHost> toolchain;
  std::shared_ptr<dovek_process::Child> child;
  std::shared_ptr<AsyncLock> op_lock = std::make_shared<AsyncLock>();
  std::shared_ptr<AsyncLock> stdin_lock = std::make_shared<AsyncLock>();
  std::shared_ptr<dovek_async::Waiters> changed = std::make_shared<dovek_async::Waiters>();
  std::atomic<uint64_t> version{0};
  std::atomic<bool> deadline_exceeded{false}, stop_requested{false};

  std::mutex mu;  // guards the fields below
  std::shared_ptr<dovek_process::PipeWriter> stdin_pipe;
  bool stdin_closed = false;
  PendingOutput pending;
  int open_streams = 0;
  std::deque<std::string> recent;
  Clock::time_point last_activity = Clock::now();

  void notify();
  std::optional<int> exit_status();
  void touch();
  void close_stdin();
  void stream_closed();
  void push_output_line(std::string line, uint64_t dropped_before);
};

// Moves the pending output into `buf` and, line by line, to `progress`.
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
