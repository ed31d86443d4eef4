/*
 * Passes settings updates, MCP reloads and tools reads from a connection on to its session. Each
 * coroutine looks the session up first and returns an error before any work starts if there is
 * none. Settings go to whatever session is installed, while the other two need a native session
 * and return that lookup's own error.
 */
#include "dovek-app-server/api/session_settings.h"

#include <utility>

#include "async/awaitable.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/turn_host.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/live/tools.h"

namespace dovek_app_server::api::session_settings {

namespace v1 = dovek_protocol::v1;

dovek_async::Async<std::expected<v1::ThreadSettings, v1::Error>> update_settings(
    std::shared_ptr<AppServer> app, v1::ThreadSettingsUpdateRequest request) {
  auto installed = app->installed_session();
  if (!installed) co_return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "thread is not installed"});
  // Built from the app by reference. Both this and the shared app live in the coroutine frame, so
  // they last until the update has been awaited.
  const Requester from(*app);
  auto op = installed->update_settings(from, std::move(request));
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<v1::ThreadTools, v1::Error>> reload_mcp(std::shared_ptr<AppServer> app,
                                                                         v1::ThreadMcpReloadRequest request) {
  auto session = app->native_session();
  if (!session) co_return std::unexpected(session.error());
  // The session reference is moved into the operation, so `session` must not be used after this.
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
