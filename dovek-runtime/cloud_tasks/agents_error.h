#pragma once

// The engine's reading of a managed-agents error, for callers that report it to the person.

#include <expected>
#include <string>
#include <string_view>

#include "agents-client/error.h"
#include "dovek-core/error.h"

namespace dovek_agents_client::client {
class ManagedAgentsClient;
}

namespace dovek_runtime::cloud_tasks {

[[nodiscard]] dovek_core::DovekError engine_error(const dovek_agents_client::error::AgentsError& e);

// The client of the configured service. The URL must be https, or http to this machine, before
// any token is sent to it; otherwise the reason, for the run to report.
[[nodiscard]] std::expected<dovek_agents_client::client::ManagedAgentsClient, std::string> service_client(
    std::string_view base_url);

}  // namespace dovek_runtime::cloud_tasks
