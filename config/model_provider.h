#pragma once

// Model providers: the built-in gateway ("velmora") or one configured Ollama server.

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "config/error.h"
#include "formats/codec_fwd.h"

namespace dovek_config {

enum class ModelProviderKind : uint8_t { Velmora, Ollama };
inline constexpr std::string_view kModelProviderKindNames[] = {"velmora", "ollama"};

// Read from config.toml, so with the TOML reader's forms and messages.
inline constexpr auto describe(dovek_formats::tag_t<ModelProviderKind>) {
  return dovek_formats::enumeration<ModelProviderKind>("ModelProviderKind", kModelProviderKindNames).toml_form();
}
inline std::string_view to_string(ModelProviderKind k) { return dovek_formats::enum_name(k); }
inline std::ostream& operator<<(std::ostream& os, ModelProviderKind k) { return os << to_string(k); }

// The id of the built-in provider.
inline constexpr std::string_view kBuiltinProviderId = "velmora";

// One entry of `[model_providers]`. `base_url` is kept as written and checked only on resolution.
struct ModelProviderConfig {
  ModelProviderKind kind = ModelProviderKind::Ollama;
  std::string base_url;

  friend bool operator==(const ModelProviderConfig&, const ModelProviderConfig&) = default;
};

struct ResolvedModelProvider {
  std::string id;
  std::string base_url;
  ModelProviderKind kind = ModelProviderKind::Velmora;

  friend bool operator==(const ResolvedModelProvider&, const ResolvedModelProvider&) = default;
};

// A provider id is non-empty and holds no "/".
[[nodiscard]] std::expected<void, ConfigError> validate_provider_id(std::string_view id);

// An absolute WHATWG URL whose scheme is http or https; errors name `key`.
[[nodiscard]] std::expected<void, ConfigError> validate_service_url(std::string_view key, std::string_view text);

}  // namespace dovek_config

DOVEK_DECLARE_CODEC(dovek_config::ModelProviderConfig);
