// Spawning compiled once for answers to questions.
#include "dovek-tools/spawn_testing_impl.h"

namespace dovek_tools::spawn_testing {

DOVEK_TOOLS_SPAWNED_DEFINE(UserInputAnswer)

}  // namespace dovek_tools::spawn_testing
