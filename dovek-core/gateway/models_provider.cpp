/*
 * Turns the configuration into one model-list fetch: it resolves the default provider, then passes
 * its base URL and the token to fetch_model_list with a client made for this call.
 */
#include "dovek-core/gateway/models_provider.h"

#include "dovek-core/gateway/models_fetch.h"

namespace dovek_core::gateway::models {

std::expected<std::vector<Model>, DovekError> fetch_models(const dovek_config::Config& config, const std::string& token,
                                                           const chat::retry_open::Sleep& sleep, std::stop_token stop) {
  auto provider = config.resolve_model_provider(config.default_model_provider);
  if (!provider) return std::unexpected(DovekError(DovekError::Configuration{std::move(provider.error())}));
  // The token is still passed on for a keyless provider; this flag keeps it out of the request.
  bool no_key = provider->kind == dovek_config::ModelProviderKind::Ollama;
  return fetch_model_list(models_client(), provider->base_url, token, no_key, sleep, std::move(stop));
}

}  // namespace dovek_core::gateway::models
