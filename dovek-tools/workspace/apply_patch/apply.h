#pragma once

// Carrying out a parsed patch on the workspace, hunk by hunk, each file replaced atomically; and
// the change text that shows one applied change.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dovek-tools/path_policy.h"
#include "dovek-tools/workspace/apply_patch/applier.h"
#include "dovek-tools/workspace/apply_patch/parser.h"
#include "execution-contracts/cancel.h"

namespace dovek_tools::apply_patch {

namespace applier {

struct ApplyError {
  ApplyErrorKind kind;
  std::vector<AppliedChange> committed;
};

[[nodiscard]] std::expected<std::vector<AppliedChange>, ApplyError> apply_hunks(
    const std::vector<parser::Hunk>& hunks, const path_policy::PathPolicy& policy,
    const dovek_execution_contracts::cancel::CancelToken& cancel,
    const std::function<void(const AppliedChange&)>& on_change);

}  // namespace applier

namespace wire {
// The header line, then one numbered row per line of the change.
std::string encode(const applier::AppliedChange& change);
}  // namespace wire

}  // namespace dovek_tools::apply_patch
