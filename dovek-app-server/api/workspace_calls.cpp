/*
 * Answers the workspace requests by packing the file and project work into jobs for the blocking
 * pool and mapping failures to wire errors. File requests pass through file_call and project
 * requests through project_call; both resolve the workspace inside the job and hand it to
 * off_thread, which turns a thrown exception into an error as well. The AppServer members at the
 * top supply what the calls share: the workspace, kept once built, and the visual library, made
 * through the hub. workspace_changes chains several steps, and each one works on the path the step
 * before it produced.
 */
#include "dovek-app-server/api/workspace_calls.h"

#include <exception>
#include <utility>

#include "async/published.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/identity.h"
#include "dovek-app-server/changes/changes.h"
#include "dovek-app-server/files/browser.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/projects/catalog.h"
#include "dovek-app-server/protocol/errors.h"
#include "dovek-app-server/visuals.h"
#include "dovek-app-server/workspace/allowed_roots.h"
#include "dovek-runtime/credentials.h"
#include "env/environment.h"

namespace dovek_app_server::api {

namespace v1 = dovek_protocol::v1;

// The origin's own workspace wins and skips the cache. Otherwise the kept one is used, or it is
// built from the configuration, the paths and the environment as captured at that moment. A failed
// build stores nothing, so the next call tries again. Callers get a copy by value.
std::expected<workspace::Workspace, v1::Error> AppServer::workspace() const {
  if (origin_.workspace) return *origin_.workspace;
  auto built = workspace_.load();
  if (built) return *built;
  auto made = workspace::allowed_roots(*config_, paths_, dovek_env::Environment::capture());
  if (!made) return std::unexpected(v1::Error{v1::ErrorCode::Internal, std::move(made.error())});
  // Two first calls may both build it from the same configuration; the first one kept serves both.
  return *dovek_async::keep_first(workspace_, std::make_shared<const workspace::Workspace>(std::move(*made)));
}

dovek_async::Async<std::expected<std::shared_ptr<visuals::Library>, v1::Error>> AppServer::find_visual_library(
    std::string scope) const {
  // The source is gathered here, before the job is queued, so the job holds its own copies of
  // source and scope and has no pointer back to this server.
  auto finding = dovek_async::run_blocking(
      blocking_, [source = visual_source(), scope = std::move(scope)] { return visual_library(source, scope); });
  co_return co_await std::move(finding);
}

AppServer::VisualSource AppServer::visual_source() const {
  VisualSource source{
      .remote = origin_.remote, .visuals = origin_.visuals, .hub = origin_.hub, .endpoint = {}, .paths = paths_};
  // The address is resolved only when a library could be made from it. In the other cases it stays
  // empty, and visual_library returns its error before reading it.
  if (!source.remote && source.visuals && source.hub) source.endpoint = config_->resolved_managed_agents_url();
  return source;
}

// The remote check comes first, so a remote origin gets Forbidden even when it has no visuals at
// all. Runs without an AppServer object; everything it needs is in `source` and `scope`.
std::expected<std::shared_ptr<visuals::Library>, v1::Error> AppServer::visual_library(const VisualSource& source,
                                                                                      const std::string& scope) {
  if (source.remote)
    return std::unexpected(v1::Error{v1::ErrorCode::Forbidden, "Visuals open on their execution host."});
  if (!source.visuals || !source.hub)
    return std::unexpected(v1::Error{v1::ErrorCode::Internal, "Visuals unavailable."});
  const std::string& endpoint = source.endpoint;
  // The hub keeps what was made; a failed creation leaves its slot empty for the next try.
  std::optional<std::string> failed;
  // Libraries are kept per pair of endpoint and scope, so two accounts on one endpoint have
  // separate ones. The callback can hand back no more than a pointer, so the reason for a failure
  // travels out through `failed`, which stays empty when the callback succeeds or is not run.
  auto made = source.hub->library({endpoint, scope}, [&]() -> std::shared_ptr<hub::CanvasLibrary> {
    auto library = source.visuals(endpoint, scope, source.paths);
    if (!library) {
      failed = std::move(library.error());
      return nullptr;
    }
    return std::move(*library);
  });
  if (failed) return std::unexpected(v1::Error{v1::ErrorCode::Internal, std::move(*failed)});
  // The hub's libraries are made only here, by the origin's visuals.
  auto library = std::static_pointer_cast<visuals::Library>(made);
  // Reached with null when nothing reported a reason, for instance when the origin's visuals
  // succeeded with an empty pointer.
  if (!library) return std::unexpected(v1::Error{v1::ErrorCode::Internal, "Visuals unavailable."});
  return library;
}

}  // namespace dovek_app_server::api

namespace dovek_app_server::api::workspace_calls {

namespace {

using workspace::Workspace;
using workspace::WorkspaceError;

v1::Error failed_with(std::string text) { return v1::Error{v1::ErrorCode::Internal, std::move(text)}; }

// `job` on the blocking pool, in a task of its own so that a caller that gives up never cancels
// the await on the pool; a job that throws is code 6 with its text.
template <class T, class F>
[[nodiscard]] dovek_async::Async<std::expected<T, v1::Error>> off_thread(const AppServer& app, F job) {
  // The job's task is spawned on the executor this coroutine already runs on; only the job itself
  // goes to the blocking pool.
  auto ex_op = dovek_async::current_executor();
  auto ex = co_await std::move(ex_op);
  auto task = dovek_async::spawn(ex, dovek_async::run_blocking(app.blocking(), [job = std::move(job)]() mutable {
                                   try {
                                     // Both returns of this lambda must have one type, so `job`
                                     // has to return exactly std::expected<T, v1::Error>. That is
                                     // why the jobs below spell out their return type.
                                     return job();
                                   } catch (const std::exception& e) {
                                     return std::expected<T, v1::Error>(std::unexpected(failed_with(e.what())));
                                   }
                                 }));
  // The inner catch covers what the job throws; this one covers what comes out of joining its
  // task, and answers it in the same form.
  try {
    auto join = task.join();
    co_return co_await std::move(join);
  } catch (const std::exception& e) {
    co_return std::unexpected(failed_with(e.what()));
  }
}

// A file call: the workspace and the request's fields moved into one blocking job.
template <class T, class F>
[[nodiscard]] dovek_async::Async<std::expected<T, v1::Error>> file_call(std::shared_ptr<AppServer> app, F op) {
  // `app` is copied into the job, not moved: the job may outlive a caller that gave up and must
  // keep the server alive, while off_thread below still needs this coroutine's own pointer.
  auto job = [app, op = std::move(op)]() mutable -> std::expected<T, v1::Error> {
    auto ws = app->workspace();
    if (!ws) return std::unexpected(std::move(ws.error()));
    auto r = op(*ws);
    // The operation speaks in WorkspaceError, and the client sees it only after this mapping. A
    // folder outside the roots, for example, is answered with code 7.
    if (!r) return std::unexpected(protocol::workspace_error(r.error()));
    return std::move(*r);
  };
  auto step = off_thread<T>(*app, std::move(job));
  co_return co_await std::move(step);
}

// A project call: the catalog key first, then the operation on a scope with the workspace.
template <class T, class F>
[[nodiscard]] dovek_async::Async<std::expected<T, v1::Error>> project_call(std::shared_ptr<AppServer> app, F op) {
  // The account is settled before any blocking work is queued, so a signed-out machine is refused
  // without touching the workspace or the catalog.
  auto asking = app->credentials().credential(std::nullopt);
  auto credential = co_await std::move(asking);
  if (!credential) co_return std::unexpected(failed_with(credential.error().to_string()));
  // A credential can be valid and still name no account. The catalog is scoped by account id, so
  // an empty one is refused here instead of being used as a key.
  if (credential->account.empty())
    co_return std::unexpected(failed_with("This machine's projects need a signed-in account"));
  auto job = [app, account = std::move(credential->account),
              op = std::move(op)]() mutable -> std::expected<T, v1::Error> {
    auto ws = app->workspace();
    if (!ws) return std::unexpected(std::move(ws.error()));
    // The scope is built per call and holds its own copy of the workspace, so the operation can
    // check project roots against it without going back to the server.
    projects::CatalogScope scope{.state_dir = app->paths().root(), .account_id = std::move(account), .workspace = *ws};
    auto r = op(scope);
    if (!r) return std::unexpected(protocol::project_error(r.error()));
    return std::move(*r);
  };
  auto step = off_thread<T>(*app, std::move(job));
  co_return co_await std::move(step);
}

// Without an image cursor in the request the result is empty, which files::read takes as a read
// with no position given.
std::optional<dovek_file_view::ImageCursor> cursor_of(const std::optional<v1::ImageFileCursor>& image) {
  if (!image) return std::nullopt;
  return dovek_file_view::ImageCursor{.sha256 = image->sha256, .offset = image->offset};
}

}  // namespace

Reply<v1::DirectoryListing> list_directory(std::shared_ptr<AppServer> app, v1::DirectoryListRequest request) {
  auto call = file_call<v1::DirectoryListing>(
      std::move(app), [path = std::move(request.path)](const Workspace& ws) { return files::list(ws, path); });
  co_return co_await std::move(call);
}

// Parent and name travel separately to files::create, so the check of the parent against the
// workspace and the making of the folder both happen inside the one blocking job.
Reply<v1::DirectoryListing> create_directory(std::shared_ptr<AppServer> app, v1::DirectoryCreateRequest request) {
  auto call = file_call<v1::DirectoryListing>(
      std::move(app), [parent = std::move(request.parent), name = std::move(request.name)](const Workspace& ws) {
        return files::create(ws, parent, name);
      });
  co_return co_await std::move(call);
}

Reply<v1::FileContent> read_file(std::shared_ptr<AppServer> app, v1::FileReadRequest request) {
  // The library is looked for only for a client on this machine; no library is no error.
  std::shared_ptr<visuals::Library> library;
  // The lookup runs before the read, because the read's job cannot await. A missing account or a
  // failed lookup just leaves `library` null, and the read then behaves as it does for a remote
  // client.
  if (!app->remote()) {
    auto finding = find_listing_account(*app);
    if (auto account = co_await std::move(finding)) {
      auto finding_library = app->find_visual_library(std::move(*account));
      if (auto found = co_await std::move(finding_library)) library = std::move(*found);
    }
  }
  auto call = file_call<v1::FileContent>(
      std::move(app),
      [path = std::move(request.path), cursor = cursor_of(request.image),
       library = std::move(library)](const Workspace& ws) -> std::expected<v1::FileContent, WorkspaceError> {
        auto view = files::read(ws, path, cursor);
        if (view) return files::to_wire(std::move(*view));
        // Only a refusal for being outside the workspace may fall through to the library. A
        // missing file or a relative path keeps its own error, as does every refusal when there is
        // no library.
        if (view.error().kind != WorkspaceError::Kind::Outside || !library) return std::unexpected(view.error());
        auto source = library->source_file(path);
        // A library that fails and a library that does not know the path are treated alike: the
        // client gets the original refusal and learns nothing about the library.
        if (!source || !*source) return std::unexpected(view.error());
        // What is opened is the path the library returned, not the one the client sent.
        auto fallback = dovek_file_view::read(**source, std::nullopt);
        if (!fallback)
          return std::unexpected(
              WorkspaceError{.kind = WorkspaceError::Kind::File, .detail = fallback.error().message()});
        return files::to_wire(std::move(*fallback));
      });
  co_return co_await std::move(call);
}

Reply<v1::ProjectListResponse> list_projects(std::shared_ptr<AppServer> app) {
  auto call = project_call<v1::ProjectListResponse>(
      std::move(app),
      [](const projects::CatalogScope& scope) -> std::expected<v1::ProjectListResponse, projects::ProjectError> {
        auto listed = projects::list(scope);
        if (!listed) return std::unexpected(listed.error());
        return v1::ProjectListResponse{.projects = std::move(*listed)};
      });
  co_return co_await std::move(call);
}

Reply<v1::Project> create_project(std::shared_ptr<AppServer> app, v1::ProjectCreateRequest request) {
  auto call = project_call<v1::Project>(
      std::move(app),
      [request = std::move(request)](const projects::CatalogScope& scope) { return projects::create(scope, request); });
  co_return co_await std::move(call);
}

// The request stays in the closure and is passed on by reference, so fields the client left unset
// arrive at projects::update still unset.
Reply<v1::Project> update_project(std::shared_ptr<AppServer> app, v1::ProjectUpdateRequest request) {
  auto call = project_call<v1::Project>(
      std::move(app),
      [request = std::move(request)](const projects::CatalogScope& scope) { return projects::update(scope, request); });
  co_return co_await std::move(call);
}

Reply<v1::ProjectListResponse> delete_project(std::shared_ptr<AppServer> app, v1::ProjectDeleteRequest request) {
  auto call = project_call<v1::ProjectListResponse>(
      std::move(app),
      [request = std::move(request)](
          const projects::CatalogScope& scope) -> std::expected<v1::ProjectListResponse, projects::ProjectError> {
        auto left = projects::remove(scope, request);
        if (!left) return std::unexpected(left.error());
        return v1::ProjectListResponse{.projects = std::move(*left)};
      });
  co_return co_await std::move(call);
}

// Works in four steps: admit the folder, find its repository root, admit that root, collect the
// changes. `app` is copied into each file_call because later steps still need it.
Reply<v1::WorkspaceChanges> workspace_changes(std::shared_ptr<AppServer> app, v1::WorkspaceChangesRequest request) {
  v1::WorkspaceChanges unavailable;
  unavailable.set_unavailable();
  auto checking = file_call<std::filesystem::path>(
      app, [cwd = std::move(request.cwd)](const Workspace& ws) { return workspace::check_working_folder(ws, cwd); });
  auto folder = co_await std::move(checking);
  if (!folder) co_return std::unexpected(std::move(folder.error()));

  auto finding = changes::repository_root(app->blocking(), *folder);
  auto root = co_await std::move(finding);
  if (!root) co_return std::unexpected(failed_with(root.error().text));
  // Being in no repository is a successful reply with the unavailable state, not an error; only a
  // failing lookup is one.
  if (!*root) co_return unavailable;

  // The root can lie above the folder just admitted: for a cwd of proj/sub it may be proj, or a
  // directory outside the allowed roots. It therefore needs its own check before anything is read
  // from it.
  auto admitting = file_call<std::filesystem::path>(
      app, [bytes = (*root)->native()](const Workspace& ws) { return workspace::check_repository_path(ws, bytes); });
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));

  // Collects from the admitted path and within a fixed budget; `truncated` in the reply tells the
  // client when the patch is not whole.
  auto reading = changes::collect(app->blocking(), *admitted, changes::kPatchBudget);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(failed_with(read.error().text));
  // The collection may also come back empty after a root was found, and that gets the same
  // unavailable reply.
  if (!*read) co_return unavailable;
  v1::WorkspaceChanges out;
  auto& patch = out.set_patch();
  patch.root = std::move((*read)->root);
  patch.patch = std::move((*read)->diff);
  patch.truncated = (*read)->truncated;
  co_return out;
}

}  // namespace dovek_app_server::api::workspace_calls
