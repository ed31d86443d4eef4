#pragma once

// The integrations dialog's actions for the chat's account, against the plugin service that
// config.toml names.

#include <expected>
#include <memory>
#include <string>

#include "async/fwd.h"
#include "dovek-tui/integrations_entry.h"

namespace dovek_config {
struct Config;
}
namespace dovek_auth::refresh {
class AuthRefresher;
}
namespace dovek_chat::app::hosting::chat_account {
class ChatAccount;
}

namespace dovek_chat::app::plugins::integrations_service {

class IntegrationsService {
 public:
  // `refresher`: the account's tokens (none: not signed in); `blocking`: where the calls run.
  IntegrationsService(std::shared_ptr<const dovek_config::Config> config,
                      std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher,
                      std::shared_ptr<const hosting::chat_account::ChatAccount> account,
                      dovek_async::Executor blocking);
  IntegrationsService(const IntegrationsService&) = delete;
  IntegrationsService& operator=(const IntegrationsService&) = delete;
  ~IntegrationsService();

  // Lists the organisation's integrations, or installs or uninstalls one (answered with the list).
  [[nodiscard]] dovek_async::Async<std::expected<dovek_tui::integrations_dialog::IntegrationsView, std::string>> run(
      dovek_tui::integrations_dialog::IntegrationAction action) const;

 private:
  std::shared_ptr<const dovek_config::Config> config_;
  std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher_;
  std::shared_ptr<const hosting::chat_account::ChatAccount> account_;
  std::unique_ptr<dovek_async::Executor> blocking_;
};

}  // namespace dovek_chat::app::plugins::integrations_service
