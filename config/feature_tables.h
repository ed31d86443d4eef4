#pragma once

// Small feature tables of config.toml: telemetry export, the skills catalog, long-term memories,
// integrations and the app-server's allowed roots.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "formats/record.h"

namespace dovek_config {

struct TelemetryConfig {
  bool enabled = false;
  std::string endpoint;  // the OTLP collector's base URL; empty when none is configured
  bool allow_insecure_http = false;

  friend bool operator==(const TelemetryConfig&, const TelemetryConfig&) = default;
};

inline constexpr auto describe(dovek_formats::tag_t<TelemetryConfig>) {
  using namespace dovek_formats;
  using T = TelemetryConfig;
  return record<T>("TelemetryConfig", def("enabled", &T::enabled), def("endpoint", &T::endpoint),
                   def("allow_insecure_http", &T::allow_insecure_http));
}

struct SkillsConfig {
  bool enabled = true;
  std::vector<std::string> disabled;

  friend bool operator==(const SkillsConfig&, const SkillsConfig&) = default;
};

inline constexpr auto describe(dovek_formats::tag_t<SkillsConfig>) {
  using namespace dovek_formats;
  return record<SkillsConfig>("SkillsConfig", def("enabled", &SkillsConfig::enabled),
                              def("disabled", &SkillsConfig::disabled));
}

// Unset flags count as true.
struct MemoryConfig {
  std::optional<bool> use_memories;
  std::optional<bool> generate_memories;

  friend bool operator==(const MemoryConfig&, const MemoryConfig&) = default;
};

inline constexpr auto describe(dovek_formats::tag_t<MemoryConfig>) {
  using namespace dovek_formats;
  return record<MemoryConfig>("MemoryConfig", opt("use_memories", &MemoryConfig::use_memories),
                              opt("generate_memories", &MemoryConfig::generate_memories));
}

struct IntegrationsConfig {
  std::optional<std::string> organization;
  std::optional<std::string> connections_url;

  friend bool operator==(const IntegrationsConfig&, const IntegrationsConfig&) = default;
};

inline constexpr auto describe(dovek_formats::tag_t<IntegrationsConfig>) {
  using namespace dovek_formats;
  return record<IntegrationsConfig>("IntegrationsConfig", opt("organization", &IntegrationsConfig::organization),
                                    opt("connections_url", &IntegrationsConfig::connections_url));
}

struct AppServerConfig {
  std::vector<std::filesystem::path> allowed_roots;  // as written; checked by the daemon

  friend bool operator==(const AppServerConfig&, const AppServerConfig&) = default;
};

inline constexpr auto describe(dovek_formats::tag_t<AppServerConfig>) {
  using namespace dovek_formats;
  return record<AppServerConfig>("AppServerConfig", def("allowed_roots", &AppServerConfig::allowed_roots));
}

}  // namespace dovek_config
