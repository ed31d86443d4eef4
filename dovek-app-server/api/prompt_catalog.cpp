/*
 * Answers a request for slash commands and skills from one of two sources: the program's own
 * catalog, read on the blocking pool, or a native agent's list, converted to the protocol's form.
 * A thread in the request is tried first, then a project, and with neither only the state root is
 * read. A project's folder is checked by the workspace before it is listed. Failures come back as
 * protocol errors in the result.
 */
#include "dovek-app-server/api/prompt_catalog.h"

#include <exception>
#include <functional>
#include <utility>

#include "async/race.h"
#include "async/task.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/client.h"
#include "dovek-app-server/api/errors.h"
#include "dovek-app-server/api/external.h"
#include "dovek-app-server/backend/external/agent.h"
#include "dovek-app-server/backend/session.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/prompt_catalog/slash_catalog.h"
#include "dovek-protocol/v1/backend.h"
#include "env/environment.h"
#include "fs/entry.h"
#include "harness/catalog.h"

namespace dovek_app_server::api::prompt_catalog {

namespace v1 = dovek_protocol::v1;
using dovek_runtime::skills::SkillPaths;

namespace {

constexpr const char* kUnreadable = "Could not read this device's commands and skills. Try again.";

v1::Error catalog_error(v1::ErrorCode code, const char* text) { return v1::Error{code, text}; }

// The state root's skills, and the project skills of `folder` when there is one.
SkillPaths skill_paths(const AppServer& app, const std::optional<std::filesystem::path>& folder) {
  SkillPaths paths{.root = app.paths().root(), .project_dirs = {}};
  if (folder) {
    // A folder whose real path cannot be resolved adds nothing, so the catalog falls back to the
    // state root's skills instead of failing. A folder that resolves to /work/app adds
    // /work/app/.agents/skills.
    if (auto real = dovek_fs::file::real_path(*folder)) paths.project_dirs.push_back(*real / ".agents" / "skills");
  }
  return paths;
}

[[nodiscard]] dovek_async::Async<std::expected<v1::PromptCatalogResponse, v1::Error>> own_catalog(
    std::shared_ptr<AppServer> app, std::optional<std::filesystem::path> folder) {
  auto ex_op = dovek_async::current_executor();
  auto ex = co_await std::move(ex_op);
  // The lambda owns a share of the server and its own copy of the folder, so both stay valid on
  // the pool even if the waiting coroutine is gone.
  auto job =
      dovek_async::spawn(ex, dovek_async::run_blocking(app->blocking(), [app, folder = std::move(folder)] {
                           return ::dovek_app_server::prompt_catalog::read(skill_paths(*app, folder), app->config());
                         }));
  try {
    auto join = job.join();
    co_return co_await std::move(join);
  } catch (const std::exception&) {
    // The exception's text is dropped here and the client gets a fixed sentence, unlike
    // checked_folder, which forwards what() as the message.
    co_return std::unexpected(catalog_error(v1::ErrorCode::Internal, kUnreadable));
  }
}

// A folder's check on the blocking pool, as a task of its own: a caller that gives up leaves it to
// finish there. What it throws is an internal error with its text.
template <class Folder>
[[nodiscard]] dovek_async::Async<std::expected<Folder, v1::Error>> checked_folder(
    dovek_async::Executor blocking, std::function<std::expected<Folder, v1::Error>()> check) {
  auto ex_op = dovek_async::current_executor();
  auto ex = co_await std::move(ex_op);
  auto job = dovek_async::spawn(ex, dovek_async::run_blocking(blocking, std::move(check)));
  try {
    auto join = job.join();
    co_return co_await std::move(join);
  } catch (const std::exception& e) {
    co_return std::unexpected(v1::Error{v1::ErrorCode::Internal, e.what()});
  }
}

// The working folder a project scope names, checked by the workspace. Blocking.
[[nodiscard]] std::expected<std::filesystem::path, v1::Error> project_folder(const AppServer& app,
                                                                             const std::string& cwd) {
  // The workspace is asked for on each call and can itself fail; its error is already in protocol
  // form, whereas the error of thread_cwd has to be mapped.
  auto ws = app.workspace();
  if (!ws) return std::unexpected(std::move(ws.error()));
  auto folder = ws->thread_cwd(cwd);
  if (!folder) return std::unexpected(map_workspace_error(folder.error()));
  return std::move(*folder);
}

// The working folder of a native agent's listing, checked by the workspace; without a cwd a
// temporary folder that goes with the result. Blocking.
[[nodiscard]] std::expected<workspace::PromptCwd, v1::Error> native_folder(const AppServer& app,
                                                                           const std::optional<std::string>& cwd) {
  auto ws = app.workspace();
  if (!ws) return std::unexpected(std::move(ws.error()));
  // prompt_cwd takes the optional as it is, so a missing cwd is not refused here as it is for the
  // program's own catalog.
  auto folder = ws->prompt_cwd(cwd);
  if (!folder) return std::unexpected(map_workspace_error(folder.error()));
  return std::move(*folder);
}

// A native agent's catalog for a project folder: the agent is started in the folder for the
// listing and stopped again, whatever the listing gave.
[[nodiscard]] dovek_async::Async<std::expected<v1::PromptCatalogResponse, v1::Error>> native_project(
    std::shared_ptr<AppServer> app, v1::PromptCatalogProject project) {
  // The checks run in order before any folder work or agent start: the client must be allowed
  // external agents, a current account must be found, and the backend must name a known agent. The
  // account's value is not used further; only the success of the lookup counts.
  if (auto allowed = app->external_client(); !allowed) co_return std::unexpected(std::move(allowed.error()));
  auto asking = external::current_account(app->credentials());
  if (auto account = co_await std::move(asking); !account) co_return std::unexpected(std::move(account.error()));
  const auto chosen = v1::external_agent(project.backend);
  if (!chosen) co_return std::unexpected(catalog_error(v1::ErrorCode::InvalidParams, "Unknown native backend"));
  auto checking = checked_folder<workspace::PromptCwd>(
      app->blocking(), [app, cwd = std::move(project.cwd)] { return native_folder(*app, cwd); });
  auto folder = co_await std::move(checking);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  // The agent's numeric value is the index into the descriptor table, so the table's order must
  // match the enum's.
  const auto& agent = dovek_harness::catalog::DESCRIPTORS[static_cast<size_t>(*chosen)];
  auto ex_op = dovek_async::current_executor();
  auto ex = co_await std::move(ex_op);
  // An agent not on the PATH is the harness's ProtocolUnavailable, whose text is this reply's.
  auto listing = dovek_harness::prompt_catalog::list_standalone(ex, dovek_env::Environment::capture(), agent,
                                                                folder->path, client::kServerVersion);
  auto listed = co_await std::move(listing);
  auto reply = native_catalog(std::move(listed));
  // The guard may own the temporary folder the agent was started in, so it is let go only after
  // the listing has finished. Resetting it earlier could remove the folder under a running agent.
  folder->guard.reset();
  co_return reply;
}

}  // namespace

std::expected<v1::PromptCatalogResponse, v1::Error> native_catalog(
    std::expected<dovek_harness::prompt_catalog::Catalog, dovek_harness::Error> catalog) {
  if (!catalog) return std::unexpected(v1::Error{v1::ErrorCode::Internal, catalog.error().text()});
  v1::PromptCatalogResponse out;
  out.entries.reserve(catalog->size());
  // The catalog was taken by value, so its strings can be moved out. Entries keep their order, and
  // an empty catalog gives an empty but successful reply.
  for (auto& e : *catalog) {
    v1::PromptCatalogEntry entry;
    entry.name = std::move(e.name);
    entry.description = std::move(e.description);
    entry.invocation = std::move(e.invocation);
    entry.kind = e.skill ? v1::PromptCatalogEntryKind::Skill : v1::PromptCatalogEntryKind::Command;
    out.entries.push_back(std::move(entry));
  }
  return out;
}

dovek_async::Async<std::expected<v1::PromptCatalogResponse, v1::Error>> list_prompts(std::shared_ptr<AppServer> app,
                                                                                     v1::PromptCatalogRequest request) {
  if (const auto* thread_id = request.thread_id()) {
    // A thread id is accepted only if it names the session installed right now; with no session,
    // or another one open, the request is refused before any account check.
    auto installed = app->installed_session();
    if (!installed || installed->thread_id() != *thread_id)
      co_return std::unexpected(
          catalog_error(v1::ErrorCode::InvalidParams, "Select the open session to list its commands"));
    auto checking = external::check_session_account(app->credentials(), external::owner_of(*installed));
    if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
    auto asking = installed->agent();
    // A session without an agent gives an empty value here and falls through to the program's own
    // catalog, read for that session's folder.
    if (auto agent = co_await std::move(asking)) {
      // The open session's agent is asked for its own list.
      auto listing = agent->list_prompts();
      co_return native_catalog(co_await std::move(listing));
    }
    auto session = app->native_session();
    if (!session) co_return std::unexpected(std::move(session.error()));
    auto reading = own_catalog(app, (*session)->cwd());
    co_return co_await std::move(reading);
  }
  if (const auto* project = request.project()) {
    // An unspecified backend counts as the program's own engine. It needs a cwd, because there is
    // no temporary folder on this path; a native backend may leave it out.
    if (project->backend == v1::Backend::Unspecified || project->backend == v1::Backend::Velmora) {
      if (!project->cwd)
        co_return std::unexpected(catalog_error(v1::ErrorCode::InvalidParams, "Select a project folder"));
      auto checking = checked_folder<std::filesystem::path>(
          app->blocking(), [app, cwd = *project->cwd] { return project_folder(*app, cwd); });
      auto folder = co_await std::move(checking);
      if (!folder) co_return std::unexpected(std::move(folder.error()));
      auto reading = own_catalog(app, std::move(*folder));
      co_return co_await std::move(reading);
    }
    auto native = native_project(app, *project);
    co_return co_await std::move(native);
  }
  // Neither a thread nor a project was named, so no project skills are added.
  auto reading = own_catalog(app, std::nullopt);
  co_return co_await std::move(reading);
}

}  // namespace dovek_app_server::api::prompt_catalog
