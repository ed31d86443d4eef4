#pragma once

// Model descriptions for the chat: the built-in catalog checked against what a provider serves,
// and a background lookup in the provider's own list for the status line.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "config/config.h"
#include "dovek-core/error.h"
#include "dovek-core/gateway/models.h"
#include "dovek-core/model_catalog.h"
#include "velmora-program/error.h"

namespace velmora_program::provider_models {

// The program's settings with another provider in place of the configured one.
struct ProviderSettings {
  dovek_config::Config config;
  std::string provider;
  std::string token;
  bool builtin_gateway = false;  // the maker's own gateway, "velmora"
};

ProviderSettings provider_settings(const dovek_config::Config& config, std::string_view provider, std::string token);

// The provider's models in its order. Blocking.
[[nodiscard]] std::expected<std::vector<dovek_core::gateway::models::Model>, CliError> list_models(
    const ProviderSettings& settings);

// A provider's model as the catalog describes it; effort levels numbered from 0.
struct ProviderModelEntry {
  std::string id;
  std::string label;
  std::string description;
  std::string provider;
  std::vector<uint8_t> efforts;
  std::optional<uint64_t> context_window;
  bool supports_tool_result_images = false;
};

// The same with the protocol's effort numbers (from 1), as the chat hands it on.
struct ModelEntry {
  std::string id;
  std::string label;
  std::string description;
  std::string provider;
  std::vector<int32_t> efforts;
  std::optional<uint64_t> context_window;
  bool supports_tool_result_images = false;

  friend bool operator==(const ModelEntry&, const ModelEntry&) = default;
};

// The maker's gateway's list for the signed-in account's `token`, with the gateway client's own
// error (a refused token is TokenExpired). Blocking.
[[nodiscard]] std::expected<std::vector<dovek_core::gateway::models::Model>, dovek_core::error::DovekError>
refresh_provider_models(const dovek_config::Config& config, std::string token);

ProviderModelEntry provider_entry(const dovek_core::model_catalog::PickerModel& model);
ModelEntry model_entry(const ProviderModelEntry& entry);

// The catalog row of `model`, kept only when the provider lists it (when its list could be had).
[[nodiscard]] dovek_async::Async<std::optional<ModelEntry>> describe_model(dovek_config::Config config,
                                                                           std::string provider, std::string model,
                                                                           std::string token,
                                                                           dovek_async::Executor blocking);

enum class LookupOutcome : uint8_t { Found = 0, NotFound = 1, Failed = 2 };

struct LookupRequest {
  std::string_view provider;
  std::string_view model;
};

// Called once, from a worker of the runtime; the entry comes with Found only.
using LookupCallback = std::move_only_function<void(LookupOutcome, std::optional<ModelEntry>)>;

// Starts the lookup on `executor` and returns at once; nobody waits for the task.
void lookup_model(const dovek_config::Config& config, const LookupRequest& request, std::string token,
                  dovek_async::Executor executor, dovek_async::Executor blocking, LookupCallback callback);

[[nodiscard]] dovek_async::Async<void> lookup_task(ProviderSettings settings, std::string model,
                                                   dovek_async::Executor blocking, LookupCallback callback);

}  // namespace velmora_program::provider_models
