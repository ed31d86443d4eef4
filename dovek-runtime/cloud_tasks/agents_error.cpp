#include "dovek-runtime/cloud_tasks/agents_error.h"

namespace dovek_runtime::cloud_tasks {

using dovek_agents_client::error::AgentsError;

dovek_core::DovekError engine_error(const AgentsError& e) {
  if (const auto* v = e.get<AgentsError::Http>()) return dovek_core::DovekError::Http{v->error};
  if (e.is_token_expired()) return dovek_core::DovekError::TokenExpired{};
  if (const auto* v = e.get<AgentsError::ApiUrlRedirect>())
    return dovek_core::DovekError::ApiUrlRedirect{v->suggested_api_url};
  if (const auto* v = e.get<AgentsError::Api>()) return dovek_core::DovekError::api(v->status, v->message);
  // The stream and result errors keep the client's own wording.
  return dovek_core::DovekError::Agents{std::string(e.kind_name()), e.to_string()};
}

}  // namespace dovek_runtime::cloud_tasks
