#include "dovek-app-server/api/session_loading.h"

#include <utility>

#include "async/awaitable.h"
#include "dovek-app-server/live/session.h"
#include "formats/uuid.h"

namespace dovek_app_server::api::session_loading {

namespace v1 = dovek_protocol::v1;

std::expected<std::string, v1::Error> new_thread_id() {
  auto id = dovek_formats::Uuid::v4();
  if (!id) return std::unexpected(v1::Error{v1::ErrorCode::Internal, "A thread id could not be drawn"});
  return id->to_string();
}

dovek_async::Async<std::expected<std::shared_ptr<live::LiveSession>, v1::Error>> load_session(SessionLoad load) {
  auto thread_id = new_thread_id();
  if (!thread_id) co_return std::unexpected(thread_id.error());
  const bool side = load.session.side_boundary.has_value();
  // A side conversation and a session without a transcript have no saved identity.
  std::string session_id = !side && load.session.writer ? load.session.writer->session_id() : *thread_id;
  live::Identity identity{.thread_id = std::move(*thread_id),
                          .session_id = std::move(session_id),
                          .account_id = std::move(load.account),
                          .cwd = std::move(load.cwd)};
  co_return std::make_shared<live::LiveSession>(std::move(load.session), std::move(identity), side, load.unattended);
}

}  // namespace dovek_app_server::api::session_loading
