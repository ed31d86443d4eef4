#pragma once

// Small feature tables of config.toml: telemetry export, the skills catalog, long-term memories,
// integrations and the app-server's allowed roots.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "formats/codec_fwd.h"

namespace dovek_config {

struct TelemetryConfig {
  bool enabled = false;
  std::string endpoint;  // the OTLP collector's base URL; empty when none is configured
  bool allow_insecure_http = false;

  friend bool operator==(const TelemetryConfig&, const TelemetryConfig&) = default;
};

struct SkillsConfig {
  bool enabled = true;
  std::vector<std::string> disabled;

  friend bool operator==(const SkillsConfig&, const SkillsConfig&) = default;
};

// Unset flags count as true.
struct MemoryConfig {
  std::optional<bool> use_memories;
  std::optional<bool> generate_memories;

  friend bool operator==(const MemoryConfig&, const MemoryConfig&) = default;
};

struct IntegrationsConfig {
  std::optional<std::string> organization;
  std::optional<std::string> connections_url;

  friend bool operator==(const IntegrationsConfig&, const IntegrationsConfig&) = default;
};

struct AppServerConfig {
  std::vector<std::filesystem::path> allowed_roots;  // as written; checked by the daemon

  friend bool operator==(const AppServerConfig&, const AppServerConfig&) = default;
};

}  // namespace dovek_config

DOVEK_DECLARE_CODEC(dovek_config::TelemetryConfig);
DOVEK_DECLARE_CODEC(dovek_config::SkillsConfig);
DOVEK_DECLARE_CODEC(dovek_config::MemoryConfig);
DOVEK_DECLARE_CODEC(dovek_config::IntegrationsConfig);
DOVEK_DECLARE_CODEC(dovek_config::AppServerConfig);
