/*
 * Turns failures of the agents client into the engine's error type and builds that client for a
 * configured address. A client that cannot be built has its error put through the same
 * translation, so its text matches what other callers of engine_error report.
 */
#include "dovek-runtime/cloud_tasks/agents_error.h"

#include "agents-client/rest_client.h"
#include "dovek-runtime/plugins/plugins.h"
#include "formats/url.h"

namespace dovek_runtime::cloud_tasks {

using dovek_agents_client::error::AgentsError;

// The first match wins: an error that passes the token test becomes TokenExpired even when it also
// holds an Api status, because that case is tried later.
dovek_core::DovekError engine_error(const AgentsError& e) {
  if (const auto* v = e.get<AgentsError::Http>()) return dovek_core::DovekError::Http{v->error};
  if (e.is_token_expired()) return dovek_core::DovekError::TokenExpired{};
  if (const auto* v = e.get<AgentsError::ApiUrlRedirect>())
    return dovek_core::DovekError::ApiUrlRedirect{v->suggested_api_url};
  if (const auto* v = e.get<AgentsError::Api>()) return dovek_core::DovekError::api(v->status, v->message);
  // The stream and result errors keep the client's own wording.
  return dovek_core::DovekError::Agents{std::string(e.kind_name()), e.to_string()};
}

std::expected<dovek_agents_client::client::ManagedAgentsClient, std::string> service_client(std::string_view base_url) {
  auto endpoint = plugins::endpoint_url(base_url);
  if (!endpoint) return std::unexpected(endpoint.error().to_string());
  auto client = dovek_agents_client::client::ManagedAgentsClient::with_root_ca(endpoint->serialize(), std::nullopt);
  if (!client) return std::unexpected(engine_error(client.error()).to_string());
  return std::move(*client);
}

}  // namespace dovek_runtime::cloud_tasks
