#pragma once

// The shell processes of one session: `sh -c` children in process groups of their own, their
// output captured within bounds, waited on within yield windows, written to, stopped (as a
// group), listed, stopped all at once and handed to another session's manager.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "async/published.h"
#include "dovek-tools/workspace/shell_process/line_channel.h"
#include "dovek-tools/workspace/shell_process/toolchain_host.h"
#include "dovek-tools/workspace/shell_process/types.h"
#include "execution-contracts/cancel.h"
#include "execution-contracts/progress.h"
#include "process/child.h"

namespace dovek_tools::shell_process {

enum class WaitKind : uint8_t { Poll, InputDelivered, Foreground };

struct ShellRunState {
  enum Kind : uint8_t {
    Exited,
    Running,
    DeadlineExceeded,
    CancelledByUser,
    PollCancelled,
    WriteWaitCancelled,
    StoppedByUser
  } kind = Running;
  std::optional<int32_t> exit_code;  // with Exited: absent when a signal ended the process
};

struct ShellRunOutput {
  std::string command;
  std::string content;
  uint64_t process_id = 0;
  ShellRunState state;
  bool success = false;
  uint8_t ui_hidden_suffix_lines = 0;
};

struct ShellProcessInfo {
  uint64_t process_id = 0;
  std::string command;
  std::vector<std::string> recent_output;
};

// The managed NORV toolchain as the shell runner uses it; its store, pin and launcher script are
// the toolchain's own business.
class ToolchainHost {
 public:
  virtual ~ToolchainHost() = default;
  // The launcher program (written on first use), or the toolchain's error text.
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> launcher() const = 0;
  // The same for a caller on a loop, whose file work must not hold it; by default launcher().
  [[nodiscard]] virtual dovek_async::Async<std::expected<std::filesystem::path, std::string>> write_launcher() const;
  // Leases the pinned toolchain and releases the lease again; the toolchain's error text on
  // failure. Stops early, with an error, once `cancel` is cancelled.
  [[nodiscard]] virtual dovek_async::Async<std::expected<void, std::string>> prepare(
      dovek_execution_contracts::cancel::CancelToken cancel) const = 0;
};

// The factory of the real host: the NORV toolchain pinned beside the program at `executable`,
// installed into and leased from the store folder.
ToolchainHostFactory pinned_toolchain_factory();

// The toolchain's text when an installation has no NORV bundle.
inline constexpr std::string_view kNorvBundleMissing =
    "The bundled NORV dependency is missing. Rebuild or reinstall Velmora with its NORV bundle.";

struct LaunchRequest {
  std::string command;
  std::optional<uint64_t> timeout_secs;
  std::filesystem::path cwd;
  dovek_execution_contracts::cancel::CancelToken cancel;
  uint64_t yield_ms = 10000;
  std::optional<dovek_execution_contracts::progress::ToolChunkTx> progress;
  bool writable_stdin = false;
  WaitKind wait_kind = WaitKind::Poll;
  // When present, standard output lines go here instead of to the process's output.
  std::optional<StructuredLineSender> structured_stdout;
};

using RunResult = std::expected<ShellRunOutput, types::ShellProcessError>;

class ProcessEntry;

class ShellProcessManager : public std::enable_shared_from_this<ShellProcessManager> {
 public:
  static constexpr size_t kMaxEntries = 64;

  // A manager whose commands see VELMORA_DOVEK_SESSION_ID = `session_id`.
  static std::shared_ptr<ShellProcessManager> for_session(std::string session_id);
  // A manager without a session: the variable is removed from its commands' environment.
  static std::shared_ptr<ShellProcessManager> without_session();

  const std::optional<std::string>& session_id() const { return session_id_; }
  // The id for the next launched process: 1 first, then counting up, never reused.
  uint64_t take_process_id() { return next_process_id_.fetch_add(1); }

  // The environment commands start from (the program's start-up environment by default).
  void set_base_environment(std::map<std::string, std::string, std::less<>> env);
  // The whole environment of a command.
  dovek_env::Environment command_environment() const;

  // Gives the manager the NORV toolchain pinned next to the running program, over the store
  // "toolchains" under `state_root`; once set it stays. Fails when the program cannot tell its
  // own path.
  [[nodiscard]] std::expected<void, types::ShellProcessError> configure_norv(const std::filesystem::path& state_root);
  // The same with the host made by `make_host`.
  [[nodiscard]] std::expected<void, types::ShellProcessError> configure_norv(const std::filesystem::path& state_root,
                                                                             const ToolchainHostFactory& make_host);
  // The same with a host at hand.
  void configure_norv(std::shared_ptr<const ToolchainHost> host);
  std::shared_ptr<const ToolchainHost> norv() const;
  // The child that runs `request`: `sh -c`, the toolchain's launcher folder first on PATH when
  // one is configured, in a process group of its own. Starts nothing.
  [[nodiscard]] std::expected<dovek_process::Spec, types::ShellProcessError> command(
      const LaunchRequest& request) const;

  [[nodiscard]] dovek_async::Async<RunResult> launch(LaunchRequest request);
  // `launch` with the `Poll` wait, unless the request's token is already cancelled: then nothing
  // starts and the request (its structured sender included) is dropped.
  [[nodiscard]] dovek_async::Async<RunResult> launch_unless_cancelled(LaunchRequest request);
  [[nodiscard]] dovek_async::Async<RunResult> poll(
      uint64_t id, uint64_t window_ms, dovek_execution_contracts::cancel::CancelToken cancel,
      std::optional<dovek_execution_contracts::progress::ToolChunkTx> progress);
  [[nodiscard]] dovek_async::Async<RunResult> write_stdin(
      uint64_t id, std::string chars, uint64_t window_ms, dovek_execution_contracts::cancel::CancelToken cancel,
      std::optional<dovek_execution_contracts::progress::ToolChunkTx> progress);
  [[nodiscard]] dovek_async::Async<RunResult> stop_process(uint64_t id);
  // Stops every process in the table one after another; the number that answered.
  dovek_async::Async<uint64_t> stop_all();
  // Takes every process out and terminates them together. While it runs, a process registered
  // by a racing launch is stopped too (uncounted); later launches run normally. The number of
  // processes it had to signal.
  dovek_async::Async<uint64_t> request_stop_all();
  std::vector<ShellProcessInfo> snapshot_running();
  // Moves every process of `source` here under its id; a process of this manager under the same
  // id is removed and ended.
  void adopt(ShellProcessManager& source);

  std::shared_ptr<ProcessEntry> entry(uint64_t id);
  void remove(uint64_t id);
  size_t size();

 private:
  using Table = std::map<uint64_t, std::shared_ptr<ProcessEntry>>;
  using Variables = std::map<std::string, std::string, std::less<>>;

  explicit ShellProcessManager(std::optional<std::string> session_id);
  std::vector<std::shared_ptr<ProcessEntry>> entries();
  dovek_async::Async<void> prune_over_limit();
  // The launch once the process runs, on its loop.
  static dovek_async::Async<RunResult> start(std::shared_ptr<ShellProcessManager> self, LaunchRequest req,
                                             std::shared_ptr<dovek_process::Child> child,
                                             std::optional<std::chrono::steady_clock::time_point> deadline);
  static dovek_async::Async<RunResult> write_on_loop(
      std::shared_ptr<ShellProcessManager> self, std::shared_ptr<ProcessEntry> e, std::string chars, uint64_t window_ms,
      dovek_execution_contracts::cancel::CancelToken cancel,
      std::optional<dovek_execution_contracts::progress::ToolChunkTx> progress);
  static dovek_async::Async<RunResult> stop_on_loop(std::shared_ptr<ShellProcessManager> self,
                                                    std::shared_ptr<ProcessEntry> e);

  // Each process is owned by the loop it was launched from (see entry.h); what the manager itself
  // holds is read from any thread without waiting: the table and the settings are published whole
  // and replaced in one atomic step, the counters are atomics.
  std::optional<std::string> session_id_;
  std::atomic<uint64_t> next_process_id_{1};
  std::atomic<uint64_t> stop_in_progress_{0};
  dovek_async::Published<Table> processes_{std::make_shared<const Table>()};
  dovek_async::Published<Variables> base_env_;
  std::atomic<std::shared_ptr<const ToolchainHost>> norv_;  // set once
};

// Makes sure the manager's toolchain is prepared before a canvas command runs. A cancellation
// stops the preparation and still waits for it to end.
[[nodiscard]] dovek_async::Async<std::expected<void, types::ShellProcessError>> prepare_toolchain(
    const ShellProcessManager& manager, dovek_execution_contracts::cancel::CancelToken cancel);

// Status lines.
std::string append_status_line(std::string text, std::string_view line);
// The exit lines of a raw wait status, and how many lines were added.
std::pair<std::string, uint8_t> append_exit_status(std::string text, int status);

}  // namespace dovek_tools::shell_process
