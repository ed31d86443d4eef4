/*
 * Declares the entry point that turns patch text into file changes and a text result, with the
 * preview state shared across one call.
 */
#pragma once

// The apply_patch call: bounds, parse, apply, and the preview of each committed change.

#include <expected>
#include <optional>
#include <string>

#include "dovek-tools/path_policy.h"
#include "dovek-tools/workspace/apply_patch/applier.h"
#include "dovek-tools/workspace/apply_patch/args.h"
#include "execution-contracts/cancel.h"
#include "execution-contracts/progress.h"

namespace dovek_tools::apply_patch {

struct PreviewState {
  // Bytes left for diff rows over all changes; header lines are not charged.
  uint64_t budget = 16384;
  std::optional<dovek_execution_contracts::progress::ToolChunkTx> progress;
  std::string output;
};

void send_diff_preview(PreviewState& state, const applier::AppliedChange& change);

// A failure does not undo earlier changes; their previews open the error text.
[[nodiscard]] std::expected<std::string, applier::ApplyPatchError> call(
    const ApplyPatchArgs& args, const path_policy::PathPolicy& policy,
    const dovek_execution_contracts::cancel::CancelToken& cancel,
    std::optional<dovek_execution_contracts::progress::ToolChunkTx> progress);

}  // namespace dovek_tools::apply_patch
