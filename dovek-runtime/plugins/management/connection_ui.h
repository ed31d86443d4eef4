#pragma once

// The browser page where the user connects outside services to the Velmora account.

#include <cstdint>
#include <expected>
#include <string>

namespace dovek_config {
struct Config;
}

namespace dovek_runtime::plugins::management::connection_ui {

struct ConnectionUrlError {
  enum class Kind : uint8_t { NotConfigured, Invalid, InsecureScheme, Credentials };
  Kind kind = Kind::NotConfigured;
  std::string parser_error;  // for Invalid

  std::string display() const;
  friend bool operator==(const ConnectionUrlError&, const ConnectionUrlError&) = default;
};

// `integrations.connections_url` when set, else the built-in page for the built-in managed-agents
// service; it must be https (or http to this machine) and carry no credentials.
[[nodiscard]] std::expected<std::string, ConnectionUrlError> connections_url(const dovek_config::Config& config);

}  // namespace dovek_runtime::plugins::management::connection_ui
