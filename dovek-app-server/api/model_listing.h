#pragma once

// The models a client's picker offers: every provider the host can use, each with its models or
// with the one sentence that says there are none, and the model new sessions get by default.
// Providers are asked at once, each within its own 10 seconds; nothing is cached.

#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "async/awaitable.h"
#include "async/fwd.h"
#include "config/config.h"
#include "dovek-core/error.h"
#include "dovek-core/gateway/models.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_runtime::credentials {
class CredentialProvider;
}
namespace dovek_app_server::api {
class AppServer;
}

namespace dovek_app_server::api::models {

inline constexpr std::chrono::seconds kListingDeadline{10};
inline constexpr const char* kUnavailable =
    "Models are unavailable on this device. Check its connection and sign-in, then retry.";

// One provider's picker entries, or kUnavailable.
using Outcome = std::expected<std::vector<dovek_protocol::v1::ModelOption>, std::string>;

struct ListingHost {
  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials;
  dovek_async::Executor blocking;
  std::chrono::steady_clock::duration deadline = kListingDeadline;
};

// The gateway's model list of `provider`, with `token` unless the provider takes no key.
// Blocking; a stop request ends it.
[[nodiscard]] std::expected<std::vector<dovek_core::gateway::models::Model>, dovek_core::error::DovekError>
list_models_for_client(const dovek_config::ResolvedModelProvider& provider, const std::string& token,
                       std::stop_token stop);

// Never fails otherwise: every failure, and the deadline, is kUnavailable. Work still in flight
// at the deadline, or when the wait is aborted, is told to stop and left to end on its own.
[[nodiscard]] dovek_async::Async<Outcome> list_provider_models(std::string provider, dovek_config::Config config,
                                                               ListingHost host);

// "velmora" first, then the configured providers in key order, each with its outcome.
[[nodiscard]] dovek_async::Async<std::vector<dovek_protocol::v1::ProviderModels>> list_all_models(
    dovek_config::Config config, ListingHost host);

[[nodiscard]] dovek_async::Async<dovek_protocol::v1::ModelCatalogResponse> model_catalog(
    std::shared_ptr<AppServer> app);

}  // namespace dovek_app_server::api::models
