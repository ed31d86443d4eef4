#pragma once

// The canvas previews of a session or of a visual library: the NORV commands run in a visual's
// folder, one preview server per visual id kept in the preview table, and the operations that
// open, read and stop those previews.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-tools/path_policy.h"
#include "dovek-tools/registry.h"
#include "dovek-tools/workspace/canvas.h"
#include "dovek-tools/workspace/canvas/previews.h"
#include "dovek-tools/workspace/canvas/protocol.h"
#include "dovek-tools/workspace/canvas/records.h"
#include "dovek-tools/workspace/shell_process/manager.h"
#include "execution-contracts/cancel.h"

namespace dovek_tools::canvas::library {
class Library;
}

namespace dovek_tools::canvas {

inline constexpr std::string_view kMissingNorvBundle =
    "The bundled NORV dependency is missing. Rebuild or reinstall Velmora with its NORV bundle.";
inline constexpr std::string_view kLauncherNotText =
    "The NORV launcher path is not valid UTF-8. Install Velmora under a folder whose name is UTF-8.";

// The tool's error for a refusal of the canvas records: the metadata, identity and start
// failures by their own kinds, any other text as it stands.
[[nodiscard]] CanvasError canvas_error(CanvasRecordError e);

// How long a preview may take: its inspect command, then its server's announcement.
struct PreviewLimits {
  std::chrono::milliseconds inspect{15000};
  std::chrono::milliseconds ready{60000};
};

class CanvasManager {
 public:
  // With `norv_command` the launcher is that text and the toolchain is never prepared; without
  // it, the launcher script of the shared shell process manager's NORV toolchain. A manager
  // without one refuses every command with the missing-bundle error.
  CanvasManager(std::optional<std::string> norv_command, std::shared_ptr<shell_process::ShellProcessManager> shell)
      : norv_command_(std::move(norv_command)), shell_(std::move(shell)) {}

  // "exec <launcher> visualize <subcommand> ." run in `cwd`, waiting 250 ms at first.
  [[nodiscard]] std::expected<shell_process::LaunchRequest, CanvasError> command(
      const std::filesystem::path& cwd, std::string_view subcommand,
      dovek_execution_contracts::cancel::CancelToken cancel, std::optional<uint64_t> timeout_secs) const;
  // The launcher word of the commands.
  [[nodiscard]] std::expected<std::string, CanvasError> launcher() const;
  bool has_fixed_launcher() const { return norv_command_.has_value(); }
  const std::shared_ptr<shell_process::ShellProcessManager>& shell() const { return shell_; }

  // The running previews; `shell_stop` retires the one a stopped process served.
  const std::shared_ptr<PreviewTable>& previews() const { return previews_; }
  void set_recovery_cancellation(std::shared_ptr<RecoveryCancellation> hook) { recovery_ = std::move(hook); }
  // Gives up the recovery of `canvas_id` (of every canvas without one) before its process stops;
  // succeeds without a hook.
  [[nodiscard]] dovek_async::Async<std::expected<void, CanvasError>> cancel_recovery(
      std::optional<std::string> canvas_id) const;

  // What the canvas tool of a session works with besides the workspace: the visual library of
  // the signed-in account (none on a host that keeps none) and the chat's id.
  void set_library(std::shared_ptr<const library::Library> library) { library_ = std::move(library); }
  const std::shared_ptr<const library::Library>& library() const { return library_; }
  void set_chat_id(std::string id) { chat_id_ = std::move(id); }
  const std::string& chat_id() const { return chat_id_; }

  void set_limits(PreviewLimits limits) { limits_ = limits; }
  const PreviewLimits& limits() const { return limits_; }

 private:
  std::optional<std::string> norv_command_;
  std::shared_ptr<shell_process::ShellProcessManager> shell_;
  std::shared_ptr<PreviewTable> previews_ = std::make_shared<PreviewTable>();
  std::shared_ptr<RecoveryCancellation> recovery_;
  std::shared_ptr<const library::Library> library_;
  std::string chat_id_;
  PreviewLimits limits_;
};

// Runs `work`, blocking file work, on the pool `blocking` hands work to (a thread of its own
// without one); what it answers, or why it did not run to its end.
[[nodiscard]] dovek_async::Async<std::optional<CanvasError>> file_work(
    const registry::BlockingPost& blocking, std::function<std::optional<CanvasError>()> work);

// Makes sure the manager's toolchain is ready; a failure, a cancellation included, is the
// toolchain's own text after "spawn failed: ".
[[nodiscard]] dovek_async::Async<std::expected<void, CanvasError>> prepare_toolchain(
    const CanvasManager& manager, dovek_execution_contracts::cancel::CancelToken cancel);

// Readies what the local canvas servers of the manager start through before the first one is
// opened: the pinned NORV toolchain leased and its launcher written (nothing to do with a fixed
// launcher). A failure is the toolchain's own text after "spawn failed: ".
[[nodiscard]] dovek_async::Async<std::expected<void, CanvasError>> start_server(
    std::shared_ptr<CanvasManager> manager, dovek_execution_contracts::cancel::CancelToken cancel);

// Opens the preview of the canvas folder confined by `policy`: inspects it, starts its server or
// reuses the running one, and returns once the server announced itself. Its file work runs on
// `blocking`.
[[nodiscard]] dovek_async::Async<std::expected<protocol::Identity, CanvasError>> run_canvas_command(
    std::shared_ptr<CanvasManager> manager, path_policy::PathPolicy policy, std::filesystem::path folder,
    std::optional<std::string> expected_id, dovek_execution_contracts::cancel::CancelToken cancel,
    registry::BlockingPost blocking);

// Where the preview of `canvas_id` can be opened now; none while it starts or after it ended.
[[nodiscard]] dovek_async::Async<std::optional<ProcessState::Ready>> running_preview(
    std::shared_ptr<CanvasManager> manager, std::string canvas_id);
// Stops the preview of `canvas_id`, when asked giving up its recovery first.
[[nodiscard]] dovek_async::Async<std::expected<void, CanvasError>> stop_preview(std::shared_ptr<CanvasManager> manager,
                                                                                std::string canvas_id,
                                                                                bool cancel_recovery);
// Gives up every recovery, then stops every preview; at the first stop that fails nothing is
// forgotten.
[[nodiscard]] dovek_async::Async<std::expected<void, CanvasError>> stop_all(std::shared_ptr<CanvasManager> manager);

namespace retirement {

// Asks one announced preview server to save and stop over its loopback endpoint, and waits for
// its process to end.
[[nodiscard]] dovek_async::Async<std::expected<void, CanvasError>> shutdown_server(
    std::shared_ptr<CanvasManager> manager, PreviewProcess preview);
// Shuts every preview server of the manager down at once; only when all stopped are they
// forgotten.
[[nodiscard]] dovek_async::Async<std::expected<void, CanvasError>> retire(std::shared_ptr<CanvasManager> manager);

}  // namespace retirement

}  // namespace dovek_tools::canvas
