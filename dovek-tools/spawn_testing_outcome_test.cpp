// Spawning compiled once for tool outcomes.
#include "dovek-tools/spawn_testing_impl.h"

namespace dovek_tools::spawn_testing {

DOVEK_TOOLS_SPAWNED_DEFINE(ToolOutcome)

}  // namespace dovek_tools::spawn_testing
