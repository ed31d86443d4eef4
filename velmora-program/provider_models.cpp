/*
 * Fetches a provider's model list and turns it into the entries the chat shows. Each fetch starts
 * from a ProviderSettings copy whose default provider is the one asked for, and resolves that
 * provider before any request goes out. describe_model takes its row from the catalog and uses the
 * list as a check, while lookup_model spawns lookup_task, which builds its row from the list
 * alone. Both finish through provider_entry and then model_entry.
 */
#include "velmora-program/provider_models.h"

#include <algorithm>

#include "async/task.h"
#include "dovek-app-server/api/model_listing.h"

namespace velmora_program::provider_models {

using dovek_core::gateway::models::Model;

ProviderSettings provider_settings(const dovek_config::Config& config, std::string_view provider, std::string token) {
  ProviderSettings s{.config = config,
                     .provider = std::string(provider),
                     .token = std::move(token),
                     .builtin_gateway = provider == dovek_config::kBuiltinProviderId};
  // Changed on the copy, so the caller's config keeps its own default provider.
  s.config.default_model_provider = s.provider;
  return s;
}

std::expected<std::vector<Model>, CliError> list_models(const ProviderSettings& settings) {
  auto resolved = settings.config.resolve_model_provider(settings.provider);
  if (!resolved) return std::unexpected(CliError(resolved.error().to_string()));
  auto listed = dovek_app_server::api::models::list_models_for_client(*resolved, settings.token, {});
  if (!listed) return std::unexpected(CliError(listed.error().to_string()));
  return std::move(*listed);
}

// The same two steps as list_models, but the gateway's error keeps its type, so a caller can tell
// one failure from another.
std::expected<std::vector<Model>, dovek_core::error::DovekError> refresh_provider_models(
    const dovek_config::Config& config, std::string token) {
  auto settings = provider_settings(config, dovek_config::kBuiltinProviderId, std::move(token));
  auto resolved = settings.config.resolve_model_provider(settings.provider);
  if (!resolved) return std::unexpected(dovek_core::error::DovekError::Configuration{resolved.error()});
  return dovek_app_server::api::models::list_models_for_client(*resolved, settings.token, {});
}

// Efforts keep the order of reasoning_levels: "low" and "high" become 2 and 4 here, and 3 and 5
// after model_entry.
ProviderModelEntry provider_entry(const dovek_core::model_catalog::PickerModel& p) {
  ProviderModelEntry e{.id = p.model.id,
                       .label = p.label,
                       .description = p.description,
                       .provider = p.provider,
                       .efforts = {},
                       .context_window = p.model.context_window,
                       .supports_tool_result_images = p.model.supports_tool_result_images};
  // Levels this program does not know are left out.
  for (const auto& name : p.model.reasoning_levels)
    if (auto level = dovek_config::model_options::ReasoningEffort::from_str(name))
      e.efforts.push_back(static_cast<uint8_t>(*level));
  return e;
}

ModelEntry model_entry(const ProviderModelEntry& e) {
  ModelEntry out{.id = e.id,
                 .label = e.label,
                 .description = e.description,
                 .provider = e.provider,
                 .efforts = {},
                 .context_window = e.context_window,
                 .supports_tool_result_images = e.supports_tool_result_images};
  for (uint8_t level : e.efforts) out.efforts.push_back(int32_t{level} + 1);
  return out;
}

// The strings and config are taken by value because the coroutine may still be running after the
// caller's own have gone.
dovek_async::Async<std::optional<ModelEntry>> describe_model(dovek_config::Config config, std::string provider,
                                                             std::string model, std::string token,
                                                             dovek_async::Executor blocking) {
  auto settings = provider_settings(config, provider, std::move(token));
  // The reference stays valid because settings lives in this coroutine's frame, which waits for
  // the call to end.
  auto listed = co_await dovek_async::run_blocking(blocking, [&settings] { return list_models(settings); });
  // A list that cannot be had leaves the catalog row alone to decide.
  std::optional<std::vector<Model>> listing;
  // A fetched list with no models still counts as a list; only a failed fetch leaves listing
  // unset.
  if (listed) listing = std::move(*listed);
  auto picked = dovek_core::model_catalog::picker_model(model, listing, provider);
  if (!picked) co_return std::nullopt;
  co_return model_entry(provider_entry(*picked));
}

void lookup_model(const dovek_config::Config& config, const LookupRequest& request, std::string token,
                  dovek_async::Executor executor, dovek_async::Executor blocking, LookupCallback callback) {
  // The views in request need only last for this call: provider and model are copied into strings
  // before the task starts.
  auto settings = provider_settings(config, request.provider, std::move(token));
  // Dropping the handle leaves the task running on its own.
  (void)dovek_async::spawn(std::move(executor), lookup_task(std::move(settings), std::string(request.model),
                                                            std::move(blocking), std::move(callback)));
}

dovek_async::Async<void> lookup_task(ProviderSettings settings, std::string model, dovek_async::Executor blocking,
                                     LookupCallback callback) {
  auto listed = co_await dovek_async::run_blocking(blocking, [&settings] { return list_models(settings); });
  if (!listed) {
    callback(LookupOutcome::Failed, std::nullopt);
  } else {
    // Ids match exactly, case included, and the first of several equal ids wins.
    auto it = std::find_if(listed->begin(), listed->end(), [&](const Model& m) { return m.id == model; });
    if (it == listed->end()) {
      callback(LookupOutcome::NotFound, std::nullopt);
    } else {
      // The id serves as the row's text, so a model the catalog does not know can still be found.
      dovek_core::model_catalog::PickerModel p{*it, settings.provider, it->id, ""};
      callback(LookupOutcome::Found, model_entry(provider_entry(p)));
    }
  }
  // Frees whatever the callback captured now, not when the coroutine frame is destroyed.
  callback = nullptr;
}

}  // namespace velmora_program::provider_models
