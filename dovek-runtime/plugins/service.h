#pragma once

// The client of the maker's plugin service (gRPC `velmora.plugins.v1.Plugins`) and its unary
// calls that read and change an organization's installations and catalog. Every call blocks its
// thread: run them on the blocking pool.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dovek-runtime/plugins/plugins.h"
#include "plugins-protocol/v1/plugins.h"

namespace dovek_http {
class Client;
}

namespace dovek_runtime::plugins {

struct PluginServiceClient {
  std::shared_ptr<const dovek_http::Client> http;
  std::string origin;  // scheme, host and port: the method paths are appended
  // The organization the caller named, or the one the catalog reported.
  std::optional<std::string> organization;
  std::string authorization;  // "Bearer <token>"
};

inline constexpr size_t kMaxCatalogPage = 32;
inline constexpr size_t kMaxCatalog = 4096;

// Checks the endpoint (https, or loopback http) and the token, and prepares the channel: 15 s for
// each call, 5 s to connect, TLS for https.
[[nodiscard]] std::expected<PluginServiceClient, PluginError> connect(const std::string& endpoint,
                                                                      const std::string& token,
                                                                      std::optional<std::string> organization);

// The organization's installations, in the service's order.
[[nodiscard]] std::expected<std::vector<dovek_plugins_protocol::v1::Installation>, PluginError> list(
    const PluginServiceClient& client);
// Every page of the catalog; the client adopts the organization the service answers for.
[[nodiscard]] std::expected<std::vector<dovek_plugins_protocol::v1::Package>, PluginError> catalog(
    PluginServiceClient& client);
// Both raise INTEGRATIONS_EPOCH once the call completed, whatever its outcome.
[[nodiscard]] std::expected<dovek_plugins_protocol::v1::Installation, PluginError> install(
    const PluginServiceClient& client, const std::string& plugin_id, const std::string& revision,
    int64_t installation_generation);
[[nodiscard]] std::expected<void, PluginError> uninstall(const PluginServiceClient& client,
                                                         const std::string& plugin_id, int64_t generation);

}  // namespace dovek_runtime::plugins
