/*
 * Ties the config, the login's refresher and the chat account to a single call that runs a dialog
 * action. Each run takes the endpoint and organization from the config, builds its token functions
 * anew and passes them on with the blocking executor, so nothing is carried from one run to the
 * next.
 */
#include "dovek-chat/app/plugins/integrations_service.h"

#include "async/awaitable.h"
#include "config/config.h"
#include "dovek-auth/error.h"
#include "dovek-auth/refresh.h"
#include "dovek-chat/app/hosting/chat_account.h"
#include "dovek-chat/app/plugins/integrations.h"

namespace dovek_chat::app::plugins::integrations_service {

namespace integrations = dovek_chat::app::plugins::integrations;

IntegrationsService::IntegrationsService(std::shared_ptr<const dovek_config::Config> config,
                                         std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher,
                                         std::shared_ptr<const hosting::chat_account::ChatAccount> account,
                                         dovek_async::Executor blocking)
    : config_(std::move(config)),
      refresher_(std::move(refresher)),
      account_(std::move(account)),
      blocking_(std::make_unique<dovek_async::Executor>(std::move(blocking))) {}

// Defined where Executor is a complete type, which unique_ptr needs to delete it.
IntegrationsService::~IntegrationsService() = default;

dovek_async::Async<std::expected<dovek_tui::integrations_dialog::IntegrationsView, std::string>>
IntegrationsService::run(dovek_tui::integrations_dialog::IntegrationAction action) const {
  using Out = std::expected<dovek_tui::integrations_dialog::IntegrationsView, std::string>;
  // Without the account's refresher the chat has no login to take a token from.
  if (!refresher_) co_return Out(std::unexpected(dovek_auth::error::AuthError::not_logged_in().to_string()));
  std::optional<std::string> organization;
  if (config_->integrations) organization = config_->integrations->organization;
  // Members are read while the coroutine runs, so the service must outlive it; the host's task
  // holds a shared_ptr for that. A missing account is passed on as an empty label.
  auto op = integrations::integrations(
      std::move(action), integrations::service_endpoint(*config_), std::move(organization),
      integrations::account_tokens(*refresher_, account_ ? account_->label() : ""), *blocking_);
  co_return co_await std::move(op);
}

}  // namespace dovek_chat::app::plugins::integrations_service
