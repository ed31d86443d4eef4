#pragma once

// The addresses of the maker's services and the sign-in settings (`[development]`).

#include <optional>
#include <string>
#include <string_view>

#include "formats/codec_fwd.h"

namespace dovek_config::development {

// Built-in endpoints: absolute HTTPS URLs of scheme and host only.
inline constexpr std::string_view kDefaultApiUrl = "https://api.velmora.dev";
inline constexpr std::string_view kDefaultSearchApiUrl = "https://search.velmora.dev";
inline constexpr std::string_view kDefaultImageApiUrl = "https://images.velmora.dev";
inline constexpr std::string_view kDefaultStorageApiUrl = "https://storage.velmora.dev";
inline constexpr std::string_view kDefaultVoiceApiUrl = "https://voice.velmora.dev";
inline constexpr std::string_view kDefaultAuthIssuer = "https://auth.velmora.dev";
inline constexpr std::string_view kDefaultAuthAudience = "agent-api";
// Not a default of `managed_agents_url` (which stays unset) but what an unset one resolves to.
inline constexpr std::string_view kDefaultManagedAgentsUrl = "https://agents.velmora.dev";
// The web application of that service, where the account's connections are managed.
inline constexpr std::string_view kDefaultWebAppUrl = "https://app.velmora.dev";

struct DevelopmentConfig {
  std::string api_url{kDefaultApiUrl};
  std::string search_api_url{kDefaultSearchApiUrl};
  std::string image_api_url{kDefaultImageApiUrl};
  std::string storage_api_url{kDefaultStorageApiUrl};
  std::string voice_api_url{kDefaultVoiceApiUrl};
  std::string auth_issuer{kDefaultAuthIssuer};
  std::string auth_audience{kDefaultAuthAudience};
  std::optional<std::string> managed_agents_url;

  static DevelopmentConfig default_config() { return {}; }
  // True when every endpoint equals its built-in value byte for byte and `managed_agents_url` is
  // unset or exactly the built-in managed-agents URL.
  bool is_default() const;

  friend bool operator==(const DevelopmentConfig&, const DevelopmentConfig&) = default;
};

}  // namespace dovek_config::development

DOVEK_DECLARE_CODEC(dovek_config::development::DevelopmentConfig);
