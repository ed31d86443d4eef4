#pragma once

// The coding agents a client may start a session on: the host's own engine, always first, and
// the agents of other makers that this host can drive.

#include <expected>
#include <memory>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::api {
class AppServer;
}

namespace dovek_app_server::api::agent_catalog {

// The built-in agent; its models come from the host's model catalog.
dovek_protocol::v1::AgentDescriptor builtin_agent();

// Given only to a connection with a signed-in account: otherwise the credential provider's
// failure (code 6).
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::AgentCatalogResponse, dovek_protocol::v1::Error>>
list_agents(std::shared_ptr<AppServer> app, dovek_protocol::v1::AgentCatalogRequest request);

}  // namespace dovek_app_server::api::agent_catalog
