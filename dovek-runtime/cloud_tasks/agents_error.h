#pragma once

// The engine's reading of a managed-agents error, for callers that report it to the person.

#include "agents-client/error.h"
#include "dovek-core/error.h"

namespace dovek_runtime::cloud_tasks {

[[nodiscard]] dovek_core::DovekError engine_error(const dovek_agents_client::error::AgentsError& e);

}  // namespace dovek_runtime::cloud_tasks
