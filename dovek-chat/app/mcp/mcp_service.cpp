/*
 * Keeps what the dialog's actions need for the whole chat and passes it to mcp_actions::run as a
 * new context for each request. It adds no handling of its own beyond defaults for a missing
 * opener or account.
 */
#include "dovek-chat/app/mcp/mcp_service.h"

#include "async/awaitable.h"
#include "dovek-chat/app/hosting/chat_account.h"

namespace dovek_chat::app::mcp::mcp_service {

McpService::McpService(dovek_config::paths::Paths paths, std::shared_ptr<const dovek_config::Config> config,
                       std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher,
                       std::shared_ptr<const hosting::chat_account::ChatAccount> account, dovek_env::Environment env,
                       dovek_async::Executor blocking, dovek_auth::oauth::BrowserOpener opener)
    : paths_(std::move(paths)),
      config_(std::move(config)),
      refresher_(std::move(refresher)),
      account_(std::move(account)),
      env_(std::move(env)),
      blocking_(std::make_unique<dovek_async::Executor>(std::move(blocking))),
      opener_(std::move(opener)) {}

// Defined here, where Executor is complete, as unique_ptr requires to delete it.
McpService::~McpService() = default;

// The coroutine reads members through this, so the service must stay alive until the call has
// finished.
dovek_async::Async<std::expected<McpRefresh, std::string>> McpService::run(
    dovek_tui::mcp_dialog::McpDialogRequest request, McpActionUpdates updates) const {
  auto opener = opener_ ? opener_ : dovek_auth::oauth::system_browser_opener(env_);
  // A missing account becomes an empty label. A missing refresher is passed on as it is, and only
  // a sign-in then fails as not logged in.
  auto op = dovek_chat::app::mcp::mcp_actions::run(std::move(request), std::move(updates),
                                                   {.paths = paths_,
                                                    .config = config_,
                                                    .refresher = refresher_,
                                                    .account = account_ ? account_->label() : "",
                                                    .env = env_,
                                                    .blocking = *blocking_,
                                                    .opener = std::move(opener)});
  co_return co_await std::move(op);
}

}  // namespace dovek_chat::app::mcp::mcp_service
