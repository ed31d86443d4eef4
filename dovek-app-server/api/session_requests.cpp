#include "dovek-app-server/api/session_requests.h"

#include <optional>
#include <utility>

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/errors.h"
#include "dovek-app-server/api/identity.h"
#include "dovek-app-server/backend/session.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/session_list.h"
#include "dovek-app-server/session_update.h"

namespace dovek_app_server::api::session_requests {

namespace {

namespace v1 = dovek_protocol::v1;

v1::Error refusal(const char* text) { return v1::Error{v1::ErrorCode::Conflict, text}; }

// The checks a loaded session passes before it is deleted, and its unloading: the connection
// lets go of it first when it is the one viewing it. A refusal leaves everything as it was.
[[nodiscard]] dovek_async::Async<std::expected<void, v1::Error>> release_for_deletion(AppServer& app,
                                                                                      hub::SessionHandle session) {
  auto retiring = session->try_retire();
  auto busy = co_await std::move(retiring);
  if (!busy) co_return std::unexpected(refusal(kBusy));
  const auto& viewers = session->subscribers();
  const bool viewing = viewers.contains(app.subscriber_id());
  if (!viewers.is_empty() && !viewing) co_return std::unexpected(refusal(kOtherViewer));
  if (session->is_working() || session->unload_on_detach()) co_return std::unexpected(refusal(kStillWorking));
  // Work of its own besides a turn (a question, children, background commands, automations, a
  // goal, cloud tasks) would end with it.
  auto looking_for_work = session->keeps_loaded();
  if (co_await std::move(looking_for_work)) co_return std::unexpected(refusal(kStillWorking));
  auto looking = session->side_conversation();
  if (co_await std::move(looking)) co_return std::unexpected(refusal(kSideOpen));
  if (viewing) {
    app.uninstall(session);
    auto leaving = session->loop().call([&] { session->unsubscribe(app.subscriber_id()); });
    co_await std::move(leaving);
    // Uploads staged for a message in the session go with it.
    auto abandoning = app.imports().abandon_session_imports();
    co_await std::move(abandoning);
  }
  auto unloading = app.hub()->unload(std::move(session));
  co_await std::move(unloading);
  co_return std::expected<void, v1::Error>{};
}

}  // namespace

dovek_async::Async<std::expected<v1::SessionListResponse, v1::Error>> list_sessions(std::shared_ptr<AppServer> app,
                                                                                    v1::SessionListRequest request) {
  auto finding = identity::find_listing_account(*app);
  auto account = co_await std::move(finding);
  if (!account) co_return std::unexpected(account.error());
  const bool interactive = app->interactive();
  auto listing = dovek_async::run_blocking(app->blocking(), [paths = app->paths(), account = std::move(*account),
                                                             interactive, before = std::move(request.before)]() {
    return session_list::list_sessions(paths, account, interactive, before);
  });
  auto page = co_await std::move(listing);
  if (!page) co_return std::unexpected(read_error(page.error()));
  co_return std::move(*page);
}

dovek_async::Async<std::expected<v1::SessionUpdateResponse, v1::Error>> change_session(
    std::shared_ptr<AppServer> app, v1::SessionChangeRequest request) {
  auto finding = identity::find_listing_account(*app);
  auto account = co_await std::move(finding);
  if (!account) co_return std::unexpected(account.error());
  // Held to the end: no resume loads the session between the checks, the unload and the files.
  auto locking = app->hub()->lock_lifecycle();
  auto lifecycle = co_await std::move(locking);
  if (request.change.number() == v1::SessionChangeRequest::kDelete) {
    if (auto loaded = app->hub()->find_loaded(request.session_id, *account)) {
      auto releasing = release_for_deletion(*app, std::move(loaded));
      auto released = co_await std::move(releasing);
      if (!released) co_return std::unexpected(released.error());
    }
  }
  auto changing = dovek_async::run_blocking(
      app->blocking(), [root = app->paths().root(), account = std::move(*account), request = std::move(request)]() {
        return session_update::change_for_client(root, account, request);
      });
  co_return co_await std::move(changing);
}

}  // namespace dovek_app_server::api::session_requests
