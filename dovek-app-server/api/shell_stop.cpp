#include "dovek-app-server/api/shell_stop.h"

#include <limits>
#include <utility>

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/canvas_recovery.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/live/session.h"
#include "dovek-tools/workspace/shell_process/manager.h"

namespace dovek_app_server::api::shells {

namespace v1 = dovek_protocol::v1;

dovek_async::Async<std::expected<v1::ShellStopped, v1::Error>> stop_shell_processes(std::shared_ptr<AppServer> app,
                                                                                    v1::ShellStopRequest request) {
  auto session = app->native_session();
  if (!session) co_return std::unexpected(session.error());
  const auto& live = **session;
  if (live.thread_id() != request.thread_id)
    co_return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "unknown thread_id"});
  // Not while a clear moves the session's processes to the session replacing it.
  auto holding = live.canvas_hold().hold();
  auto canvas_held = co_await std::move(holding);
  // No preview of this session is to be reopened after a restart.
  if (const auto& handoff = app->hub()->handoff()) {
    auto clearing = handoff->clear(app->paths(), live.session_id(), live.account_id(), std::nullopt);
    auto cleared = co_await std::move(clearing);
    if (!cleared) co_return std::unexpected(v1::Error{v1::ErrorCode::Internal, cleared.error().to_string()});
  }
  // A session that has run nothing has no shell processes to stop.
  uint64_t stopped = 0;
  if (auto shells = live.turns().shells()) {
    auto stopping = shells->request_stop_all();
    stopped = co_await std::move(stopping);
  }
  co_return v1::ShellStopped{
      .count = static_cast<uint32_t>(std::min<uint64_t>(stopped, std::numeric_limits<uint32_t>::max()))};
}

}  // namespace dovek_app_server::api::shells
