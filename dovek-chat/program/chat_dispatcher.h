#pragma once

// What the chat's interface asks of the command-line program besides drawing: the base of
// `/status`.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/awaitable.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-chat/app/account_auth/driver.h"
#include "dovek-chat/app/chat_account.h"
#include "dovek-chat/app/host_dispatcher.h"
#include "dovek-chat/app/memory_service.h"
#include "dovek-chat/app/provider_models.h"
#include "dovek-cli/base/error.h"
#include "dovek-runtime/skills.h"
#include "dovek-tui/display/settings.h"
#include "env/environment.h"

namespace velmora::cmd::chat_dispatcher {

// What the chat command hands the dispatcher besides its first arguments; each part may be
// absent, and the operation that needs it then answers as the feature's off state does.
struct ChatServices {
  // The chat's memory, whose switches and store `/status` shows; none: memory is not shown.
  std::shared_ptr<const dovek_tui::app::memory_service::ChatMemory> memory;
  dovek_env::Environment env;
};

class ChatDispatcher final : public dovek_tui::app::host_dispatcher::HostDispatcher {
 public:
  ChatDispatcher(std::string account_label, dovek_config::paths::Paths paths,
                 std::shared_ptr<const dovek_config::Config> config,
                 std::shared_ptr<dovek_tui::account_auth::AccountAuthDriver> account_auth,
                 dovek_async::Executor blocking, ChatServices services = {});

  void refresh_account_label() const;
  std::string account_label() const;
  // The account label this dispatcher and the chat's other services share.
  std::shared_ptr<dovek_tui::app::chat_account::ChatAccount> account() const { return account_; }
  // The rows the chat knows without the session; the session's rows say "not
  // open yet" until `/status` fills them.
  [[nodiscard]] dovek_async::Async<std::expected<std::optional<dovek_tui::status::StatusSnapshot>, std::string>>
  status_snapshot() const override;

 private:
  std::shared_ptr<dovek_tui::app::chat_account::ChatAccount> account_;
  dovek_config::paths::Paths paths_;
  std::shared_ptr<const dovek_config::Config> config_;
  dovek_async::Executor blocking_;
  ChatServices services_;
};

}  // namespace velmora::cmd::chat_dispatcher
