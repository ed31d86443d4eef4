/*
 * Starts messaging for a session and hands back the running messaging together with the queue its
 * deliveries arrive in. The queue is created first, given to the start and shared with the caller.
 */
#include "dovek-app-server/api/interactive_start.h"

#include "dovek-app-server/api/errors.h"
#include "dovek-runtime/root_messaging/root_messaging.h"

namespace dovek_app_server::api::interactive_start {

namespace root_messaging = dovek_runtime::root_messaging;

std::expected<std::optional<Started>, dovek_protocol::v1::Error> start(
    const dovek_session_store::root_agents::RootAgentStore* store, dovek_core::session::ChatSession& session,
    const std::filesystem::path& cwd, const dovek_async::Executor& ex, const dovek_async::Executor& blocking) {
  // A missing store is a success holding an empty optional, so callers must test both levels
  // before using the result.
  if (store == nullptr) return std::nullopt;
  auto queue = std::make_shared<Deliveries>(root_messaging::delivery::kDeliveryCapacity);
  auto started = root_messaging::RootMessagingRuntime::start_interactive(*store, session, /*history=*/nullptr, cwd,
                                                                         queue, ex, blocking);
  if (!started) {
    // The start was given a share of this queue, so it is closed explicitly on failure instead of
    // relying on the last owner letting go.
    queue->close();
    if (started.error().kind == root_messaging::RootMessagingStartError::Kind::AlreadyActive)
      return std::unexpected(errors::session_open_elsewhere());
    return std::unexpected(dovek_protocol::v1::Error{dovek_protocol::v1::ErrorCode::Internal, started.error().text});
  }
  return Started{std::move(*started), std::move(queue)};
}

}  // namespace dovek_app_server::api::interactive_start
