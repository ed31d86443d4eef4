#include "dovek-tools/workspace/canvas/manager.h"

#include "dovek-tools/workspace/shell_process/manager.h"
#include "text/utf8.h"

namespace dovek_tools::canvas {

CanvasError canvas_error(CanvasRecordError e) {
  if (e.message == kUnsupportedMetadata) return CanvasError{CanvasError::InvalidMetadata{}};
  if (e.message == kForeignIdentity) return CanvasError{CanvasError::ChangedIdentity{}};
  if (e.message == kCouldNotStart) return CanvasError{CanvasError::StartFailed{}};
  return CanvasError{CanvasError::Dependency{std::move(e.message)}};
}

std::expected<CanvasLaunch, CanvasError> CanvasManager::command(const std::filesystem::path& cwd,
                                                                std::string_view subcommand,
                                                                std::shared_ptr<const void> caller,
                                                                std::optional<uint64_t> timeout_secs) const {
  std::string launcher;
  if (norv_command_) {
    launcher = *norv_command_;
  } else {
    auto host = shell_ ? shell_->norv() : nullptr;
    if (!host) return std::unexpected(canvas_error(spawn_failed(kMissingNorvBundle)));
    auto script = host->launcher();
    if (!script) return std::unexpected(canvas_error(spawn_failed(script.error())));
    launcher = dovek_text::lossy_utf8(script->native());
  }
  auto line = norv_visualize_line(launcher, {std::string(subcommand), "."});
  if (!line) return std::unexpected(canvas_error(std::move(line.error())));
  return CanvasLaunch{.timeout_secs = timeout_secs,
                      .command_line = std::move(*line),
                      .cwd = cwd,
                      .caller = std::move(caller),
                      .yield_time_ms = 250,
                      .writable_stdin = false};
}

}  // namespace dovek_tools::canvas
