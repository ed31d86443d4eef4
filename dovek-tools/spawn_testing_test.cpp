// Spawning compiled once for the prompters' result types; ToolOutcome is in
// spawn_testing_outcome_test.cpp, to keep each source quick to compile.
#include "dovek-tools/spawn_testing_impl.h"

namespace dovek_tools::spawn_testing {

DOVEK_TOOLS_SPAWNED_DEFINE(ApprovalDecision)
DOVEK_TOOLS_SPAWNED_DEFINE(UserInputAnswer)

}  // namespace dovek_tools::spawn_testing
