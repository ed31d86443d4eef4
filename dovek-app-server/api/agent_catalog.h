#pragma once

// The coding agents a client may start a session on: the host's own engine, always first, and
// the agents of other makers installed on this host, in the harness's order.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "env/environment.h"
#include "harness/catalog.h"

namespace dovek_app_server::api {
class AppServer;
}

namespace dovek_app_server::api::agent_catalog {

// The built-in agent; its models come from the host's model catalog.
dovek_protocol::v1::AgentDescriptor builtin_agent();

// An installed native agent, before its models are read.
dovek_protocol::v1::AgentDescriptor describe(const dovek_harness::catalog::Descriptor& agent);
// The agent with its models as the agent itself reports them.
[[nodiscard]] dovek_async::Async<dovek_protocol::v1::AgentDescriptor> describe_with_models(
    dovek_async::Executor ex, dovek_env::Environment env, const dovek_harness::catalog::Descriptor& agent);
// The positions in the harness's catalog of the agents whose executables are found. Blocking.
std::vector<size_t> installed_agents(const dovek_env::Environment& env);

// With native models asked for, each installed agent is started to read them, all at once; an
// agent whose models cannot be read is still listed, its detail saying why.
// Given only to a connection with a signed-in account: otherwise the credential provider's
// failure (code 6).
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::AgentCatalogResponse, dovek_protocol::v1::Error>>
list_agents(std::shared_ptr<AppServer> app, dovek_protocol::v1::AgentCatalogRequest request);

// The built-in agent and the installed native agents, found along the environment's PATH on
// `blocking`; with native models asked for, each agent is started to read them, all at once. The
// failure's text when the agents could not be looked for.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::AgentCatalogResponse, std::string>> load(
    bool include_native_models, dovek_env::Environment env, dovek_async::Executor blocking);

}  // namespace dovek_app_server::api::agent_catalog
