#include "dovek-app-server/api/fork_requests.h"

#include <limits>
#include <optional>
#include <utility>

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/errors.h"
#include "dovek-app-server/api/folders.h"
#include "dovek-app-server/api/fork.h"
#include "dovek-app-server/api/identity.h"
#include "dovek-app-server/api/session_loading.h"
#include "dovek-app-server/api/threads.h"
#include "dovek-app-server/error.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/protocol/errors.h"
#include "dovek-app-server/tooling/saved_session.h"
#include "dovek-runtime/session.h"
#include "fs/path.h"
#include "session-store/index.h"
#include "session-store/overlay.h"
#include "session-store/reader.h"
#include "session-store/root_lifecycle.h"
#include "session-store/writer.h"

namespace dovek_app_server::api::fork {

namespace {

namespace fs = std::filesystem;
namespace v1 = dovek_protocol::v1;
using dovek_session_store::format::StorageError;
using dovek_session_store::reader::LoadedSession;

v1::Error bad_request(std::string text) { return v1::Error{v1::ErrorCode::InvalidParams, std::move(text)}; }
v1::Error busy(std::string text) { return v1::Error{v1::ErrorCode::Conflict, std::move(text)}; }
v1::Error failure(std::string text) { return v1::Error{v1::ErrorCode::Internal, std::move(text)}; }

constexpr const char* kExternalAction = "This action is not supported by the external agent backend";

using folders::admit;
using folders::Place;
using folders::resolve;

// The roots of this machine, taken on the blocking pool: made on first use, they are file work.
[[nodiscard]] dovek_async::Async<std::expected<Place, v1::Error>> place_of(const AppServer& app) {
  auto placing = dovek_async::run_blocking(app.blocking(), [&app] { return folders::place_of(app); });
  co_return co_await std::move(placing);
}

WorktreeHost host_for(const AppServer& app, const Place& place) {
  // Worktrees are made for a person at this machine, where the workspace admits them, never for a
  // peer that came through remote control.
  const bool may = app.interactive() && !app.remote() && place.roots.admits_worktrees();
  return WorktreeHost{.may_create_worktrees = may,
                      .blocking = app.blocking(),
                      .paths = app.paths(),
                      .env = place.env,
                      .admit = [&place](const fs::path& folder) { return admit(place, folder); }};
}

// A loaded session of this engine as the fork reads and reserves it.
class LoadedSource final : public LiveSource {
 public:
  LoadedSource(std::shared_ptr<AppServer> app, std::shared_ptr<const live::LiveSession> session, const Place& place)
      : app_(std::move(app)), session_(std::move(session)), place_(place) {}

  dovek_async::Async<std::expected<fs::path, workspace::WorkspaceError>> resolve_folder() override {
    auto job = [this] { return resolve(place_, session_->cwd()); };
    auto op = dovek_async::run_blocking(app_->blocking(), std::move(job));
    co_return co_await std::move(op);
  }
  const fs::path& folder() const override { return session_->cwd(); }
  const std::string& account() const override { return session_->account_id(); }
  dovek_async::Async<bool> has_pending_work() const override {
    auto looking = session_->keeps_loaded();
    co_return (co_await std::move(looking)).has_value();
  }
  // The work hold keeps turns from starting while the fork runs; the conversation hold is only
  // tried, so that a fork never waits behind a running engine.
  dovek_async::Async<bool> lock_work() override {
    auto holding = session_->turns().work_hold().hold();
    work_ = co_await std::move(holding);
    co_return session_->turn_running();
  }
  void unlock_work() override { work_.release(); }
  // Tried on the session's loop.
  dovek_async::Async<bool> try_lock_engine() override {
    auto trying = session_->conversation_hold().try_hold();
    auto held = co_await std::move(trying);
    if (!held) co_return false;
    engine_ = std::move(*held);
    co_return true;
  }
  void unlock_engine() override { engine_.release(); }
  // The session's settings as published now, on its own model and provider.
  v1::ThreadStartRequest current_start() const override {
    v1::ThreadStartRequest start = start_from_settings(session_->settings());
    start.model = session_->model();
    start.provider = session_->provider();
    return start;
  }
  bool has_writer() const override { return session_->has_saved_transcript(engine_); }
  dovek_async::Async<std::expected<std::string, std::string>> write_fork(
      fs::path folder, std::optional<std::string> through_turn_id) override {
    auto job = [this, session = session_, paths = app_->paths(), folder = std::move(folder),
                through = std::move(through_turn_id)]() mutable {
      return session->fork_transcript(engine_, paths, std::move(folder), std::move(through));
    };
    auto op = dovek_async::run_blocking(app_->blocking(), std::move(job));
    co_return co_await std::move(op);
  }
  dovek_async::Async<std::expected<v1::ThreadInfo, v1::Error>> open_fork(std::string fork_id, fs::path folder,
                                                                         CarriedSettings carried) override {
    auto op = fork::open_fork(app_, std::move(fork_id), std::move(folder), carried);
    co_return co_await std::move(op);
  }

 private:
  std::shared_ptr<AppServer> app_;
  std::shared_ptr<const live::LiveSession> session_;
  const Place& place_;
  live::LoopHold::Held work_;
  live::LoopHold::Held engine_;
};

[[nodiscard]] dovek_async::Async<std::expected<v1::ThreadInfo, v1::Error>> fork_loaded(
    std::shared_ptr<AppServer> app, std::shared_ptr<const live::LiveSession> session, const Place& place,
    v1::ThreadForkRequest request) {
  LoadedSource source(app, std::move(session), place);
  const WorktreeHost host = host_for(*app, place);
  auto op = fork_live_session(*app, threads::client_rules(), host, source, std::move(request));
  co_return co_await std::move(op);
}

// A saved session's transcript, read whole.
[[nodiscard]] std::expected<LoadedSession, StorageError> read_whole(const dovek_config::paths::Paths& paths,
                                                                    const std::string& id) {
  auto path = dovek_session_store::index::resolve_prefix(paths, id);
  if (!path) return std::unexpected(path.error());
  auto loaded = dovek_session_store::reader::load_before(*path, std::numeric_limits<uint64_t>::max());
  if (!loaded) return std::unexpected(loaded.error());
  if (loaded->meta.id != id) return std::unexpected(StorageError::not_found("session " + id));
  return loaded;
}

// A source saved session, opened as every saved session is (its id in canonical form, its header
// read and naming that id). Its records are read only once every check before the fork has passed.
[[nodiscard]] std::expected<tooling::SavedSession, error::Error> open_saved(const dovek_config::paths::Paths& paths,
                                                                            const std::string& id) {
  auto opened = tooling::SavedSession::open(paths, id);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (opened->header.id != id) return std::unexpected(error::Error::Storage{StorageError::not_found("session " + id)});
  return std::move(*opened);
}

// The saved session forked from disk, under the hub's lifecycle lock held by the caller.
[[nodiscard]] dovek_async::Async<std::expected<v1::ThreadInfo, v1::Error>> fork_saved(std::shared_ptr<AppServer> app,
                                                                                      std::string account,
                                                                                      v1::ThreadForkRequest request) {
  const std::string id = *request.source_session_id;
  auto finding =
      dovek_async::run_blocking(app->blocking(), [paths = app->paths(), id] { return open_saved(paths, id); });
  auto saved = co_await std::move(finding);
  if (!saved) co_return std::unexpected(saved_session_error(saved.error()));
  if (saved->header.model_provider == "external")
    co_return std::unexpected(bad_request("Forking is not supported by the external agent backend"));
  // The configuration can fail only on the provider, which the header names; the fork runs with
  // the model of its own records once they are read, the last change of model included.
  auto identifying = identity::load_session_config(*app, saved->header.model_provider, saved->header.model);
  auto identity = co_await std::move(identifying);
  if (!identity) co_return std::unexpected(identity.error());
  // The owner may be recorded beside the transcript, in a file read on the blocking pool.
  auto owning = dovek_async::run_blocking(app->blocking(), [&saved, &account] {
    return dovek_session_store::overlay::session_belongs_to(saved->header, saved->path, account);
  });
  if (!co_await std::move(owning))
    co_return std::unexpected(v1::Error{v1::ErrorCode::NotFound, "That session isn't on this machine"});

  // Held until the fork is written, so that no other process starts the source meanwhile. It is
  // let go before the fork is opened: it holds the registry's lifecycle lock, which opening the
  // fork takes again to bind it, and a second file lock in this process would wait for ever.
  namespace rl = dovek_session_store::root_lifecycle;
  auto locking = dovek_async::run_blocking(
      app->blocking(), [dir = app->paths().root() / "root-agents", id] { return rl::lock_inactive_root(dir, id); });
  auto locked = co_await std::move(locking);
  if (!locked) co_return std::unexpected(failure(locked.error().message()));
  if (!*locked) co_return std::unexpected(busy("Close this session in its other process before forking"));
  std::optional<rl::InactiveRootLock> root_lock = std::move(*locked);

  // The workspace is first needed here, to resolve the recorded folder.
  auto finding_place = place_of(*app);
  auto placing = co_await std::move(finding_place);
  if (!placing) co_return std::unexpected(placing.error());
  const Place& place = *placing;
  const fs::path recorded = saved->header.cwd;
  auto resolving = dovek_async::run_blocking(app->blocking(), [&place, recorded] { return resolve(place, recorded); });
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(protocol::workspace_error(resolved.error()));
  if (!dovek_fs::path::same_components(*resolved, recorded))
    co_return std::unexpected(busy("Reopen the session in its recorded folder before forking"));

  const WorktreeHost host = host_for(*app, place);
  auto preparing = prepare_fork_folder(host, *resolved, request);
  auto folder = co_await std::move(preparing);
  if (!folder) co_return std::unexpected(folder.error());

  using Written = std::expected<std::string, v1::Error>;
  auto writing = dovek_async::run_blocking(app->blocking(),
                                           [paths = app->paths(), path = saved->path, id, recorded, target = *folder,
                                            through = request.through_turn_id]() -> Written {
                                             auto source = dovek_session_store::writer::SessionWriter::open_existing(
                                                 path, id, paths.root() / "tool_outputs", recorded);
                                             if (!source) return std::unexpected(failure(source.error().message()));
                                             std::optional<std::string_view> cut;
                                             if (through) cut = *through;
                                             auto fork = dovek_session_store::writer::SessionWriter::fork(
                                                 *source, paths, target, cut);
                                             if (!fork) return std::unexpected(bad_request(fork.error().message()));
                                             return fork->session_id();
                                           });
  auto written = co_await std::move(writing);
  root_lock.reset();
  if (!written) co_return std::unexpected(written.error());
  auto opening = open_fork(app, *written, *folder);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(retained_fork_error(opened.error(), *written, std::nullopt));
  co_return opened;
}

}  // namespace

dovek_async::Async<std::expected<v1::ThreadInfo, v1::Error>> open_fork(std::shared_ptr<AppServer> app,
                                                                       std::string fork_id, fs::path folder,
                                                                       std::optional<CarriedSettings> carried) {
  auto reading = dovek_async::run_blocking(app->blocking(),
                                           [paths = app->paths(), fork_id] { return read_whole(paths, fork_id); });
  auto records = co_await std::move(reading);
  if (!records) co_return std::unexpected(failure(records.error().message()));
  auto identifying = identity::load_session_config(*app, records->meta.model_provider, records->meta.model);
  auto identity = co_await std::move(identifying);
  if (!identity) co_return std::unexpected(identity.error());
  auto asking = threads::session_token(*app, identity->account);
  auto token = co_await std::move(asking);
  if (!token) co_return std::unexpected(token.error());
  auto made = dovek_runtime::session::resumed_session(app->paths(), identity->config, std::move(*token),
                                                      identity->account, std::move(*records));
  if (!made) co_return std::unexpected(failure(made.error().to_string()));
  if (carried) {
    made->set_effort(pinned_effort(made->model, carried->effort));
    made->serving_mode = carried->serving_mode;
  } else if (auto pinned = pinned_effort(made->model, std::nullopt)) {
    made->set_effort(pinned);
  }
  auto loading = session_loading::load_session(
      {.session = std::move(*made), .server = app, .cwd = std::move(folder), .account = identity->account});
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(loaded.error());
  std::shared_ptr<const live::LiveSession> session = std::move(*loaded);
  auto installing = app->hub()->install_or_shut_down(session);
  if (!co_await std::move(installing)) co_return std::unexpected(errors::server_stopping());
  co_return session->thread_reply();
}

dovek_async::Async<std::expected<v1::ThreadForkOptions, v1::Error>> fork_options(std::shared_ptr<AppServer> app,
                                                                                 v1::ThreadForkOptionsRequest request) {
  auto session = app->native_session();
  if (!session) co_return std::unexpected(session.error());
  // The workspace is first needed to resolve the session's folder.
  if (auto named = check_named_source((*session)->is_side(), (*session)->thread_id(), request.thread_id); !named)
    co_return std::unexpected(named.error());
  auto placing = place_of(*app);
  auto place = co_await std::move(placing);
  if (!place) co_return std::unexpected(place.error());
  LoadedSource source(app, *session, *place);
  auto checking = check_live_source(source, (*session)->is_side(), (*session)->thread_id(), request.thread_id);
  auto folder = co_await std::move(checking);
  if (!folder) co_return std::unexpected(folder.error());
  const WorktreeHost host = host_for(*app, *place);
  auto offering = offer_worktree(host, std::move(*folder));
  auto offered = co_await std::move(offering);
  if (!offered) co_return std::unexpected(offered.error());
  v1::ThreadForkOptions options;
  options.worktree_root = std::move(*offered);
  co_return options;
}

dovek_async::Async<std::expected<v1::ThreadInfo, v1::Error>> fork_thread(std::shared_ptr<AppServer> app,
                                                                         v1::ThreadForkRequest request) {
  // The workspace is taken only once the checks that need none of it have passed, where the fork
  // first needs it: to resolve the source's folder.
  if (!request.source_session_id) {
    auto session = app->native_session();
    if (!session) co_return std::unexpected(session.error());
    if (auto named = check_named_source((*session)->is_side(), (*session)->thread_id(), request.thread_id); !named)
      co_return std::unexpected(named.error());
    auto placing = place_of(*app);
    auto place = co_await std::move(placing);
    if (!place) co_return std::unexpected(place.error());
    LoadedSource source(app, *session, *place);
    auto checking = check_live_source(source, (*session)->is_side(), (*session)->thread_id(), request.thread_id);
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(checked.error());
    auto forking = fork_loaded(app, *session, *place, std::move(request));
    co_return co_await std::move(forking);
  }
  if (!request.thread_id.empty())
    co_return std::unexpected(bad_request("Choose a live thread or saved session, not both"));
  auto finding = identity::find_listing_account(*app);
  auto account = co_await std::move(finding);
  if (!account) co_return std::unexpected(account.error());
  const auto& hub = app->hub();
  // Held to the end: no load or fork of a saved session of this hub runs meanwhile.
  auto locking = hub->lock_lifecycle();
  auto lifecycle = co_await std::move(locking);
  if (auto found = hub->find_loaded(*request.source_session_id, *account)) {
    auto session = found->own_engine().value_or(nullptr);
    if (!session) co_return std::unexpected(bad_request(kExternalAction));
    auto placing = place_of(*app);
    auto place = co_await std::move(placing);
    if (!place) co_return std::unexpected(place.error());
    auto forking = fork_loaded(app, std::move(session), *place, std::move(request));
    co_return co_await std::move(forking);
  }
  auto forking = fork_saved(app, std::move(*account), std::move(request));
  co_return co_await std::move(forking);
}

}  // namespace dovek_app_server::api::fork
