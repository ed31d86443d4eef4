/*
 * Turns a provider id into the URL and kind to connect with, or into an error naming the config
 * key to blame. Resolution checks the number of entries, then the built-in id, then looks up the
 * configured entry and checks its kind and URL. An entry is therefore judged when it is resolved.
 */
#include "config/model_provider.h"

#include "config/config.h"
#include "formats/record.h"
#include "formats/url.h"

namespace dovek_config {

constexpr auto describe(dovek_formats::tag_t<ModelProviderConfig>) {
  using namespace dovek_formats;
  return record<ModelProviderConfig>("ModelProviderConfig", req("kind", &ModelProviderConfig::kind),
                                     req("base_url", &ModelProviderConfig::base_url));
}

}  // namespace dovek_config

namespace dovek_config {

std::expected<void, ConfigError> validate_provider_id(std::string_view id) {
  if (id.empty() || id.find('/') != std::string_view::npos) {
    return std::unexpected(
        ConfigError::invalid_value("default_model_provider", "provider id must be a non-empty path segment"));
  }
  return {};
}

std::expected<ResolvedModelProvider, ConfigError> Config::resolve_model_provider(std::string_view id) const {
  // Comes before the built-in check, so two configured entries fail the built-in id as well.
  if (model_providers.size() >= 2) {
    return std::unexpected(ConfigError::invalid_value("model_providers", "configure at most one Ollama provider"));
  }
  // Returns before the map is searched, so an entry stored under the built-in id can't replace the
  // gateway URL from the development settings.
  if (id == kBuiltinProviderId) {
    return ResolvedModelProvider{std::string(id), development.api_url, ModelProviderKind::Velmora};
  }
  // A malformed id gets its own message; "." passes this test and fails in the lookup as unknown
  // instead.
  if (auto ok = validate_provider_id(id); !ok) return std::unexpected(ok.error());
  auto it = model_providers.find(std::string(id));
  if (it == model_providers.end()) {
    return std::unexpected(
        ConfigError::invalid_value("default_model_provider", "unknown model provider '" + std::string(id) + "'"));
  }
  // Puts the entry into the error key: id "p" gives "model_providers.p.base_url".
  const std::string prefix = "model_providers." + std::string(id);
  if (it->second.kind == ModelProviderKind::Velmora) {
    return std::unexpected(ConfigError::invalid_value(prefix + ".kind", "custom providers must use kind = \"ollama\""));
  }
  if (auto ok = validate_service_url(prefix + ".base_url", it->second.base_url); !ok)
    return std::unexpected(ok.error());
  // Hands on the text as written, not a form rebuilt from the parsed URL, so a trailing slash
  // survives.
  return ResolvedModelProvider{std::string(id), it->second.base_url, ModelProviderKind::Ollama};
}

}  // namespace dovek_config

namespace dovek_config {

std::expected<void, ConfigError> validate_service_url(std::string_view key, std::string_view text) {
  // Parsing comes first because a relative text such as "models/x" has no scheme to compare.
  auto url = dovek_formats::Url::parse(text);
  if (!url) return std::unexpected(ConfigError::invalid_value(std::string(key), "invalid url: " + url.error().message));
  if (url->scheme() != "http" && url->scheme() != "https") {
    return std::unexpected(ConfigError::invalid_value(std::string(key), "scheme must be http or https"));
  }
  return {};
}

}  // namespace dovek_config

DOVEK_DEFINE_RECORD_CODEC(dovek_config::ModelProviderConfig);
