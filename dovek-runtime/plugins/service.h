#pragma once

// The client of the maker's plugin service (gRPC `velmora.plugins.v1.Plugins`): its unary calls
// read the organization's catalog and installations, install and uninstall plugins, resolve an
// installed plugin and read its files chunk by chunk. Every call blocks its thread: run them on
// the blocking pool. Nothing is retried here.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "dovek-runtime/plugins/plugins.h"
#include "plugins-protocol/v1/plugins.h"

namespace dovek_http {
class Client;
}

namespace dovek_runtime::plugins {

struct PluginClient {
  std::shared_ptr<const dovek_http::Client> http;
  std::string origin;  // scheme, host and port: the method paths are appended
  // Named in field 1 of every request but ReadResource; the catalog adopts the service's.
  std::optional<std::string> organization;
  std::string authorization;  // "Bearer <token>", sent as sensitive metadata and never shown
  // A stop request ends the call under way, and every later one, as cancelled: the work that owns
  // the client was abandoned.
  std::stop_token stop;
};

inline constexpr size_t kMaxCatalogPage = 32;
inline constexpr size_t kMaxCatalog = 4096;
// Rising offsets alone would let a service that keeps sending empty pages hold the catalog for
// billions of calls; the largest catalog, one package a page, takes this many.
inline constexpr size_t kMaxCatalogPages = kMaxCatalog;
// The largest reply message accepted: a Resolve reply carries a provenance of up to 16 MiB.
inline constexpr size_t kMaxReplyBytes = 25'165'824;

// Where the client reaches the service and how; `test_ca_file` only in tests.
struct ChannelOptions {
  std::optional<std::string> test_ca_file;
};

// Checks the endpoint (https, or loopback http) and the token, then opens a connection to the
// service within 5 s to show it can be reached. Each later call has 15 s.
[[nodiscard]] std::expected<PluginClient, PluginError> connect(std::optional<std::string> organization,
                                                               const std::string& endpoint, const std::string& token,
                                                               const ChannelOptions& options = {});

// The organization's installations, in the service's order, unchecked.
[[nodiscard]] std::expected<std::vector<dovek_plugins_protocol::v1::Installation>, PluginError> list(
    const PluginClient& client);
// Every page of the catalog, checked page by page; the client adopts the organization the service
// answers for.
struct Catalog {
  std::string organization_id;
  std::vector<dovek_plugins_protocol::v1::Package> packages;
};
[[nodiscard]] std::expected<Catalog, PluginError> catalog(PluginClient& client);
// Both raise INTEGRATIONS_EPOCH once the call completed, whatever its outcome: a failed write may
// still have taken effect.
[[nodiscard]] std::expected<dovek_plugins_protocol::v1::Installation, PluginError> install(const PluginClient& client,
                                                                                           const std::string& plugin_id,
                                                                                           const std::string& revision,
                                                                                           int64_t generation);
[[nodiscard]] std::expected<void, PluginError> uninstall(const PluginClient& client, const std::string& plugin_id,
                                                         int64_t generation);
// The Resolve reply as received; `resolve` (download.h) fetches and verifies its package.
[[nodiscard]] std::expected<dovek_plugins_protocol::v1::ResolvedPlugin, PluginError> resolve_call(
    const PluginClient& client, const std::string& plugin_id);
// One chunk of one file of a resolved revision; the organization is the installation's.
[[nodiscard]] std::expected<dovek_plugins_protocol::v1::Resource, PluginError> read_resource(
    const PluginClient& client, const std::string& organization_id, const std::string& plugin_id,
    const std::string& revision, const std::string& path, uint64_t offset);

}  // namespace dovek_runtime::plugins
