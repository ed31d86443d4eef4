/*
 * Captures the environment at the first call and returns that same object from every later call.
 */
#include "dovek-tools/workspace/process_environment.h"

#include "env/environment.h"

namespace dovek_tools::workspace_tools {

const dovek_env::Environment& process_environment() {
  // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
  // Concurrent first calls still capture once.
  static const dovek_env::Environment* env = new dovek_env::Environment(dovek_env::Environment::capture());
  return *env;
}

}  // namespace dovek_tools::workspace_tools
