// Spawning compiled once for approval decisions; each result type has a source of its own, to
// keep every source quick to compile.
#include "dovek-tools/spawn_testing_impl.h"

namespace dovek_tools::spawn_testing {

DOVEK_TOOLS_SPAWNED_DEFINE(ApprovalDecision)

}  // namespace dovek_tools::spawn_testing
