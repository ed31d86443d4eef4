/*
 * Gathers what the chat knows about models from two kinds of source: the gateway, asked with the
 * signed-in account's token, and the custom providers of the configuration. picker_models and
 * catalogue reshape the rows that picked_models collects, while serving_modes and context_window
 * read the gateway's listing without the hidden-model filter. No listing is kept between calls, so
 * a call that needs the gateway goes through gateway_models again. Requests run on blocking_, and
 * a source that fails gives an absent value, not an error.
 */
#include "dovek-chat/app/models/model_catalogue.h"

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-auth/fresh_token.h"
#include "dovek-runtime/credentials.h"

namespace dovek_chat::app::models::model_catalogue {

using dovek_core::gateway::models::Model;

ModelCatalogue::ModelCatalogue(std::shared_ptr<const dovek_config::Config> config,
                               std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> auth,
                               std::shared_ptr<sign_in::AccountAuthDriver> account, dovek_async::Executor blocking)
    : config_(std::move(config)),
      auth_(std::move(auth)),
      account_(std::move(account)),
      blocking_(std::make_unique<dovek_async::Executor>(std::move(blocking))) {}

// Defined here because deleting the Executor held by blocking_ needs its complete type, which the
// header leaves to async/fwd.h.
ModelCatalogue::~ModelCatalogue() = default;

bool ModelCatalogue::signed_in() const { return account_ && account_->current_account().has_value(); }

dovek_async::Async<std::vector<int32_t>> ModelCatalogue::serving_modes(std::string provider, std::string model) const {
  std::vector<int32_t> modes;
  if (provider != dovek_config::kBuiltinProviderId) co_return modes;
  auto listing_op = gateway_models();
  auto listing = co_await std::move(listing_op);
  auto entry = dovek_core::model_catalog::picker_model(model, listing, provider);
  if (!entry) co_return modes;
  // The enum is shifted by one for the caller: a speed of 0 is reported as 1, and 2 as 3.
  for (auto speed : entry->model.supported_serving_modes) modes.push_back(static_cast<int32_t>(speed) + 1);
  co_return modes;
}

dovek_async::Async<std::optional<uint64_t>> ModelCatalogue::context_window(std::string provider,
                                                                           std::string model) const {
  // The key joins both names, as in "velmora/gpt-5.2". A hit answers for custom providers too and
  // spares the gateway request; without one, a custom provider's model has no known window.
  if (auto it = config_->model_context_windows.find(provider + "/" + model); it != config_->model_context_windows.end())
    co_return it->second;
  if (provider != dovek_config::kBuiltinProviderId) co_return std::nullopt;
  auto listing_op = gateway_models();
  auto listing = co_await std::move(listing_op);
  if (!listing) co_return std::nullopt;
  for (const auto& m : *listing)
    if (m.id == model) co_return m.context_window;
  co_return std::nullopt;
}

dovek_async::Async<std::optional<std::vector<Model>>> ModelCatalogue::gateway_models() const {
  using Out = std::optional<std::vector<Model>>;
  auto account = account_ ? account_->current_account() : std::nullopt;
  if (!account || !auth_) co_return Out();
  auto asking = auth_->credential(std::nullopt);
  auto credential = co_await std::move(asking);
  // The account was read before the await, so a credential that belongs to a different one is
  // dropped here, before any request is made with it.
  if (!credential || credential->account != *account) co_return Out();
  auto config = *config_;
  // The request runs with the first token; if it fails with TokenExpired, the refused token is
  // handed to renewed_token and the request is repeated with the new one. The lambdas refer to
  // config and account in this coroutine's frame, so the operation has to be awaited before the
  // function returns.
  auto listing = dovek_auth::fresh_token::with_fresh_token(
      credential->token,
      [&](std::string token) {
        return dovek_async::run_blocking(*blocking_, [&config, token = std::move(token)]() {
          return velmora_program::provider_models::refresh_provider_models(config, token);
        });
      },
      [](const auto& listed) {
        return !listed && listed.error().template is<dovek_core::error::DovekError::TokenExpired>();
      },
      [&](std::string refused) {
        return dovek_runtime::credentials::renewed_token(*auth_, std::move(refused), *account);
      });
  auto listed = co_await std::move(listing);
  // Both layers are checked: the outcome of the request and the listing inside it.
  if (!listed || !*listed) co_return Out();
  co_return Out(std::move(**listed));
}

dovek_async::Async<std::vector<dovek_core::model_catalog::PickerModel>> ModelCatalogue::picked_models() const {
  auto gateway = gateway_models();
  auto listed = co_await std::move(gateway);
  std::vector<dovek_core::model_catalog::PickerModel> picked;
  // An absent listing is passed on as it is instead of ending the function, so the custom
  // providers below are still read when the gateway gives nothing.
  for (auto& p : dovek_core::model_catalog::picker_models(listed)) {
    if (p.model.id == kHiddenModels[0] || p.model.id == kHiddenModels[1]) continue;
    picked.push_back(std::move(p));
  }
  for (const auto& [name, provider] : config_->model_providers) {
    auto resolved = config_->resolve_model_provider(name);
    if (!resolved) continue;
    // Each provider is awaited before the next is asked. That keeps the rows in the order of
    // model_providers and keeps name valid while the job uses it, but a slow provider delays those
    // after it.
    auto op = dovek_async::run_blocking(*blocking_, [this, &name]() {
      return velmora_program::provider_models::list_models(
          velmora_program::provider_models::provider_settings(*config_, name, ""));
    });
    auto models = co_await std::move(op);
    if (!models) continue;
    for (auto& p : dovek_core::model_catalog::picker_models_for_provider(
             std::move(*models), resolved->kind == dovek_config::ModelProviderKind::Ollama, name))
      picked.push_back(std::move(p));
  }
  co_return picked;
}

dovek_async::Async<std::vector<velmora_program::provider_models::ModelEntry>> ModelCatalogue::picker_models() const {
  auto op = picked_models();
  auto picked = co_await std::move(op);
  std::vector<velmora_program::provider_models::ModelEntry> out;
  out.reserve(picked.size());
  for (const auto& p : picked)
    out.push_back(velmora_program::provider_models::model_entry(velmora_program::provider_models::provider_entry(p)));
  co_return out;
}

dovek_async::Async<std::vector<dovek_tui::model_picker::CatalogueModel>> ModelCatalogue::catalogue() const {
  auto op = picked_models();
  auto picked = co_await std::move(op);
  std::vector<dovek_tui::model_picker::CatalogueModel> out;
  out.reserve(picked.size());
  for (auto& p : picked)
    out.push_back({.id = std::move(p.model.id),
                   .provider = std::move(p.provider),
                   .display_name = std::move(p.label),
                   .description = std::move(p.description),
                   .efforts = std::move(p.model.reasoning_levels),
                   .default_effort = std::move(p.model.default_reasoning_effort)});
  co_return out;
}

std::function<dovek_async::Async<std::optional<uint64_t>>(std::string, std::string)>
ModelCatalogue::context_window_lookup(std::shared_ptr<const ModelCatalogue> catalogue) {
  // Without a catalogue the returned function is empty, so callers must test it before calling: an
  // empty std::function throws when called.
  if (!catalogue) return nullptr;
  // The captured pointer keeps the catalogue alive for as long as the lookup exists. The operation
  // it returns does not own the catalogue, so hold the lookup until that operation has finished.
  return [catalogue = std::move(catalogue)](std::string provider, std::string model) {
    return catalogue->context_window(std::move(provider), std::move(model));
  };
}

}  // namespace dovek_chat::app::models::model_catalogue
