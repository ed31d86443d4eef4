#include "dovek-app-server/api/session_loading.h"

#include <utility>

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/turn_host.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/live/own_work.h"
#include "dovek-app-server/live/session.h"
#include "formats/uuid.h"
#include "fs/entry.h"
#include "log/log.h"
#include "session-store/read/snapshot.h"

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
  // The saved turns' ids are used input ids: an input may never take the id of an earlier turn.
  std::set<std::string> used;
  if (!side && load.session.writer && load.server) {
    auto read = [path = load.session.writer->path(), id = identity.session_id, account = identity.account_id] {
      std::set<std::string> ids;
      if (!dovek_fs::file::status(path)) return ids;  // not written yet: no turns
      auto read_ids = dovek_session_store::read::snapshot::turn_ids(path, id, account);
      if (read_ids) return std::move(*read_ids);
      dovek_log::warn("dovek_app_server::api", "could not read the saved turn ids",
                      {{"error", read_ids.error().message()}});
      return ids;
    };
    auto op = dovek_async::run_blocking(load.server->blocking(), std::move(read));
    used = co_await std::move(op);
  }
  auto session = std::make_shared<live::LiveSession>(std::move(load.session), std::move(identity), side,
                                                     load.unattended, std::move(used));
  // The session's own work passes the hub's stopping gate; its sources are plugged in here.
  if (load.server && load.server->hub() && load.server->origin().runtime) {
    live::OwnWorkSources sources;
    sources.gate = [weak = std::weak_ptr<const hub::SessionHub>(load.server->hub())] {
      auto hub = weak.lock();
      return hub ? hub->try_admit() : std::nullopt;
    };
    live::LiveSession::start_own_work(session, std::move(sources), turn_host(*load.server));
  }
  co_return session;
}

}  // namespace dovek_app_server::api::session_loading
