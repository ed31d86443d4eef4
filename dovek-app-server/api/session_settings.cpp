#include "dovek-app-server/api/session_settings.h"

#include <utility>

#include "async/awaitable.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/external.h"
#include "dovek-app-server/backend/external/session.h"
#include "dovek-app-server/backend/external/settings.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/live/settings.h"
#include "dovek-app-server/live/tools.h"

namespace dovek_app_server::api::session_settings {

namespace v1 = dovek_protocol::v1;

dovek_async::Async<std::expected<v1::ThreadSettings, v1::Error>> update_settings(
    std::shared_ptr<AppServer> app, v1::ThreadSettingsUpdateRequest request) {
  if (auto external = std::dynamic_pointer_cast<const backend::external::ExternalSession>(app->installed_session())) {
    auto checking = external::check_session_account(
        app->credentials(), {.engine = external::Engine::External, .account = external->account_id()});
    if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
    auto op = backend::external::permissions::update_native_settings(std::move(external), std::move(request));
    co_return co_await std::move(op);
  }
  auto session = app->native_session();
  if (!session) co_return std::unexpected(session.error());
  auto op = live::settings::change_settings(std::move(*session), std::move(request));
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<v1::ThreadTools, v1::Error>> reload_mcp(std::shared_ptr<AppServer> app,
                                                                         v1::ThreadMcpReloadRequest request) {
  auto session = app->native_session();
  if (!session) co_return std::unexpected(session.error());
  auto op = live::tools::reload_mcp(std::move(*session), std::move(request));
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<v1::ThreadTools, v1::Error>> read_tools(std::shared_ptr<AppServer> app,
                                                                         v1::ThreadToolsReadRequest request) {
  auto session = app->native_session();
  if (!session) co_return std::unexpected(session.error());
  auto op = live::tools::refresh_computer_tools(std::move(*session), std::move(request));
  co_return co_await std::move(op);
}

}  // namespace dovek_app_server::api::session_settings
