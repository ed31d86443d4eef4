#pragma once

// A long-lived MCP server child whose whole life the program owns: its own process group, three
// pipes, and one fixed way of stopping and reaping it, however its owner lets go. Signals are
// sent on the caller's thread; the blocking wait runs on the child's reaper thread, which owns
// the stop once it is handed over and publishes the outcome for any number of waiters. The stop
// is claimed once, handed over once and published once, each in one atomic step: no lock.

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-mcp/stdio_launch.h"
#include "execution-contracts/cancel.h"
#include "fs/file.h"
#include "fs/io_error.h"

namespace dovek_process {
class Child;
}

namespace dovek_mcp::managed_stdio {

// Success, or a failure text.
using StopOutcome = std::expected<void, std::string>;

// A value set once; waiters see it, or learn that its owner went without setting it.
class StopCell {
 public:
  StopCell();
  void set(StopOutcome outcome);
  void close();
  // Completes when the cell holds a value (returned) or is closed without one (nullopt).
  [[nodiscard]] dovek_async::Async<std::optional<StopOutcome>> wait() const;
  [[nodiscard]] std::optional<StopOutcome> current() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

class ManagedProcess {
 public:
  struct Spawned;

  [[nodiscard]] static std::expected<Spawned, dovek_fs::io::IoError> spawn(const stdio_launch::Command& command,
                                                                           bool graceful);

  ~ManagedProcess();
  ManagedProcess(const ManagedProcess&) = delete;
  ManagedProcess& operator=(const ManagedProcess&) = delete;

  // Starts stopping the child; only the first call (or the drop) does anything.
  void start_stop();
  // The outcome once the child has been stopped and reaped.
  const StopCell& stopped() const { return stopped_; }
  // Fired by the message transport when the child's output stream ends.
  const dovek_execution_contracts::cancel::CancelToken& transport_cancel() const { return transport_cancel_; }
  bool graceful() const { return graceful_; }
  // The child has exited (checked without blocking) or is being stopped.
  bool has_exited() const;
  int pid() const { return pid_; }

  struct Channel;

 private:
  ManagedProcess(bool graceful, std::shared_ptr<Channel> channel);

  // Set at spawn and never replaced; the first stop claims it through `stop_started_`.
  std::shared_ptr<dovek_process::Child> child_;
  std::atomic<bool> stop_started_{false};
  int pid_ = 0;
  dovek_execution_contracts::cancel::CancelToken transport_cancel_;
  std::shared_ptr<Channel> channel_;
  StopCell stopped_;
  bool graceful_;
};

struct ManagedProcess::Spawned {
  std::shared_ptr<ManagedProcess> process;
  dovek_fs::file::Fd stdin_writer;
  dovek_fs::file::Fd stdout_reader;
  std::optional<dovek_fs::file::Fd> stderr_reader;
};

// Stops the child as its mode asks and reaps it; blocking. `signal_error` is the errno of the
// signal step (0 when the signals were delivered).
StopOutcome terminate_and_reap(dovek_process::Child& child, int signal_error, bool graceful);

}  // namespace dovek_mcp::managed_stdio
