#pragma once

// The models the chat's pickers offer: the gateway's models for the signed-in account (less the
// hidden ones), then every custom provider's; and the serving modes the gateway offers for one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "dovek-chat/app/account_auth_names.h"
#include "dovek-tui/model_picker.h"
#include "velmora-program/provider_models.h"

namespace dovek_runtime::credentials {
class CredentialProvider;
}

namespace dovek_chat::app::models::model_catalogue {

// The model ids the chat's picker never offers.
inline constexpr std::string_view kHiddenModels[] = {"chat-model-fast", "chat-model-smart"};

class ModelCatalogue {
 public:
  // `auth`: the gateway's tokens; `account`: who is signed in, whose models the gateway lists.
  ModelCatalogue(std::shared_ptr<const dovek_config::Config> config,
                 std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> auth,
                 std::shared_ptr<sign_in::AccountAuthDriver> account, dovek_async::Executor blocking);
  ModelCatalogue(const ModelCatalogue&) = delete;
  ModelCatalogue& operator=(const ModelCatalogue&) = delete;
  ~ModelCatalogue();

  // Whether an account is signed in, which a model of the product's own provider needs.
  bool signed_in() const;
  // The gateway's serving modes (1 standard, 2 fast, 3 ultra fast) for a model of the product's
  // own provider; none for the others, or when the gateway does not list it.
  [[nodiscard]] dovek_async::Async<std::vector<int32_t>> serving_modes(std::string provider, std::string model) const;
  // The models in the pickers' order; a source that cannot be read is left out.
  [[nodiscard]] dovek_async::Async<std::vector<velmora_program::provider_models::ModelEntry>> picker_models() const;
  // The context window a session of `model` works with, as the engine resolves it: the configured
  // capacity first, then the gateway's listing of the product's own provider, whether or not the
  // pickers offer the model; none when neither knows it.
  [[nodiscard]] dovek_async::Async<std::optional<uint64_t>> context_window(std::string provider,
                                                                           std::string model) const;
  // `context_window` as a lookup that holds the catalogue; none without one.
  [[nodiscard]] static std::function<dovek_async::Async<std::optional<uint64_t>>(std::string, std::string)>
  context_window_lookup(std::shared_ptr<const ModelCatalogue> catalogue);
  // The same rows as the interface's pickers show them.
  [[nodiscard]] dovek_async::Async<std::vector<dovek_tui::model_picker::CatalogueModel>> catalogue() const;

 private:
  [[nodiscard]] dovek_async::Async<std::optional<std::vector<dovek_core::gateway::models::Model>>> gateway_models()
      const;
  [[nodiscard]] dovek_async::Async<std::vector<dovek_core::model_catalog::PickerModel>> picked_models() const;

  std::shared_ptr<const dovek_config::Config> config_;
  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> auth_;
  std::shared_ptr<sign_in::AccountAuthDriver> account_;
  std::unique_ptr<dovek_async::Executor> blocking_;
};

}  // namespace dovek_chat::app::models::model_catalogue
