/*
 * Builds the launch record for a visualize subcommand and maps record errors to the canvas tool's
 * own error kinds. Both failures of the command builder, a missing launcher and a line that can't
 * be composed, pass through that mapping.
 */
#include "dovek-tools/canvas/manager.h"

namespace dovek_tools::canvas {

// Compares the whole message, so a known text with a prefix falls through to Dependency, which
// keeps the message as it came.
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
  // The shell process manager carries no NORV toolchain in this build, so only an explicit
  // command gives a launcher.
  if (!norv_command_) return std::unexpected(canvas_error(spawn_failed(kMissingNorvBundle)));
  // The "." refers to the working directory, so the line only means the right folder when it is
  // started in the cwd stored beside it.
  auto line = norv_visualize_line(*norv_command_, {std::string(subcommand), "."});
  if (!line) return std::unexpected(canvas_error(std::move(line.error())));
  return CanvasLaunch{timeout_secs, std::move(*line), cwd, std::move(caller), 250, false};
}

}  // namespace dovek_tools::canvas
