// Spawning compiled once for tool call results.
#include "dovek-tools/spawn_testing_impl.h"

namespace dovek_tools::spawn_testing {

DOVEK_TOOLS_SPAWNED_DEFINE(CallResult)

}  // namespace dovek_tools::spawn_testing
