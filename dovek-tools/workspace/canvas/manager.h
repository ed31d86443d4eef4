#pragma once

// The NORV commands of the canvas: the launch request of one visualize subcommand run in a
// visual's folder, and the tool's error for what the canvas records refuse.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dovek-tools/workspace/canvas.h"
#include "dovek-tools/workspace/canvas/previews.h"
#include "dovek-tools/workspace/canvas/records.h"

namespace dovek_tools::shell_process {
class ShellProcessManager;
}

namespace dovek_tools::canvas {

inline constexpr std::string_view kMissingNorvBundle =
    "The bundled NORV dependency is missing. Rebuild or reinstall Velmora with its NORV bundle.";

// The tool's error for a refusal of the canvas records: the metadata, identity and start
// failures by their own kinds, any other text as it stands.
[[nodiscard]] CanvasError canvas_error(CanvasRecordError e);

// What the shell process manager is asked to run for a visual.
struct CanvasLaunch {
  std::optional<uint64_t> timeout_secs;  // none: runs until stopped
  std::string command_line;              // run by `sh -c`; its exec replaces the shell
  std::filesystem::path cwd;
  std::shared_ptr<const void> caller;  // passed through, the same object
  uint64_t yield_time_ms = 250;        // first wait for output
  bool writable_stdin = false;
};

class CanvasManager {
 public:
  // With `norv_command` the launcher is that text; without it, the launcher script of the shared
  // shell process manager's NORV toolchain. A manager without one refuses every command with the
  // missing-bundle error.
  CanvasManager(std::optional<std::string> norv_command, std::shared_ptr<shell_process::ShellProcessManager> shell)
      : norv_command_(std::move(norv_command)), shell_(std::move(shell)) {}

  // "exec <launcher> visualize <subcommand> ." run in `cwd`.
  [[nodiscard]] std::expected<CanvasLaunch, CanvasError> command(const std::filesystem::path& cwd,
                                                                 std::string_view subcommand,
                                                                 std::shared_ptr<const void> caller,
                                                                 std::optional<uint64_t> timeout_secs) const;

  // The running previews; `shell_stop` retires the one a stopped process served.
  const std::shared_ptr<PreviewTable>& previews() const { return previews_; }
  void set_recovery_cancellation(std::shared_ptr<RecoveryCancellation> hook) { recovery_ = std::move(hook); }
  // Gives up the recovery of `canvas_id` before its process stops; succeeds without a hook.
  [[nodiscard]] std::expected<void, CanvasError> cancel_recovery(const std::string& canvas_id) const;

 private:
  std::optional<std::string> norv_command_;
  std::shared_ptr<shell_process::ShellProcessManager> shell_;
  std::shared_ptr<PreviewTable> previews_ = std::make_shared<PreviewTable>();
  std::shared_ptr<RecoveryCancellation> recovery_;
};

}  // namespace dovek_tools::canvas
