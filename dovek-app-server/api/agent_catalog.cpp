#include "dovek-app-server/api/agent_catalog.h"

#include <utility>

#include "async/awaitable.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/external.h"

namespace dovek_app_server::api::agent_catalog {

namespace v1 = dovek_protocol::v1;

v1::AgentDescriptor builtin_agent() {
  v1::AgentDescriptor d;
  d.backend = v1::Backend::Velmora;
  d.name = "Velmora";
  d.availability = v1::AgentAvailability::Available;
  d.detail = "Built into this host; use the host model catalog to select a provider and model";
  d.capabilities = {1, 2, 3, 4, 5, 6, 12, 7, 8, 13, 14, 9, 11, 10};
  d.execution_policy = "Velmora workspace trust and native tool consent";
  d.accepts_model_id = false;
  d.permission_modes = {v1::PermissionMode::Ask, v1::PermissionMode::Auto};
  return d;
}

dovek_async::Async<std::expected<v1::AgentCatalogResponse, v1::Error>> list_agents(std::shared_ptr<AppServer> app,
                                                                                   v1::AgentCatalogRequest request) {
  auto asking = external::current_account(app->credentials());
  if (auto account = co_await std::move(asking); !account) co_return std::unexpected(std::move(account.error()));
  // No driver for other makers' agents is built into this host: a session could not be started
  // on one, so none is offered, installed or not, and there are no native models to read.
  (void)request.include_native_models;
  v1::AgentCatalogResponse out;
  out.agents.push_back(builtin_agent());
  co_return out;
}

}  // namespace dovek_app_server::api::agent_catalog
