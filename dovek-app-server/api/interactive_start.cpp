#include "dovek-app-server/api/interactive_start.h"

#include "dovek-app-server/api/errors.h"

namespace dovek_app_server::api::interactive_start {

std::expected<std::optional<Started>, dovek_protocol::v1::Error> start(const RootMessagingRuntime* runtime,
                                                                       const dovek_async::Executor& ex,
                                                                       SessionSettings settings,
                                                                       const std::string& peer) {
  if (runtime == nullptr) return std::nullopt;
  auto queue = std::make_shared<Deliveries>(ex, kDeliveryCapacity);
  auto started = runtime->start_interactive(settings, /*prior=*/nullptr, peer, queue);
  if (!started) {
    queue->close();
    if (started.error().kind == StartError::Kind::AlreadyActive)
      return std::unexpected(errors::session_open_elsewhere());
    return std::unexpected(dovek_protocol::v1::Error{dovek_protocol::v1::ErrorCode::Internal, started.error().text});
  }
  return Started{std::move(*started), std::move(queue)};
}

}  // namespace dovek_app_server::api::interactive_start
