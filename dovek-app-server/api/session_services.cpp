/*
 * Builds what a session is given when it loads: an approval prompter, its skill folders, its
 * memory and its cloud tasks. Skill folders come from a walk up the folder tree whose trust check
 * is passed in, and trusted_skill_paths() supplies one backed by the configuration. start() fills
 * the services from the server's memory, while cloud_tasks() turns the approval prompter into a
 * yes-or-no question asked before an upload. A piece that does not apply comes back as null, an
 * empty optional or an empty list, so callers must check for it.
 */
#include "dovek-app-server/api/session_services.h"

#include <algorithm>
#include <optional>

#include "async/awaitable.h"
#include "config/config.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/client_approval.h"
#include "dovek-app-server/live/cloud_tasks.h"
#include "dovek-app-server/live/session_parts.h"
#include "dovek-app-server/memory/server_memory.h"
#include "dovek-tools/approval.h"
#include "env/environment.h"
#include "fs/entry.h"

namespace dovek_app_server::api::session_services {

std::shared_ptr<approval::RemoteApprovalPrompter> session_approver(subscribers::Subscribers subscribers) {
  return approval::RemoteApprovalPrompter::with_timeout(std::move(subscribers), kApprovalWait);
}

namespace {

// A `.git` file or folder: a repository, or a worktree of one.
bool has_git(const std::filesystem::path& folder) {
  return dovek_fs::file::symlink_status(folder / ".git").has_value();
}

}  // namespace

// Walks up twice: first to find where to stop, then to collect. With `.git` in /r and the folder
// /r/a/b, admitting all three levels gives the skill folders of b, a and /r in that order.
// Admitting only b and /r gives just b, because the walk ends at a.
dovek_runtime::skills::SkillPaths skill_paths(HostKind host_kind, const dovek_runtime::skills::SkillPaths& server,
                                              const std::filesystem::path& folder,
                                              const std::function<bool(const std::filesystem::path&)>& admits) {
  dovek_runtime::skills::SkillPaths out{.root = server.root, .project_dirs = {}};
  const auto resolved = dovek_fs::file::real_path(folder);
  // The result still carries the server's root. The server's own project folders are not copied
  // in; they serve only as a list to match against.
  if (!resolved) return out;
  const std::filesystem::path& canonical = *resolved;
  // Starting from the folder itself means that when no `.git` is found, the second walk ends after
  // one level.
  std::filesystem::path root = canonical;
  for (auto at = canonical;; at = at.parent_path()) {
    if (has_git(at)) {
      root = at;
      break;
    }
    // The parent of the filesystem root is the root itself, which is what ends the climb.
    if (at == at.parent_path()) break;
  }
  for (auto at = canonical;; at = at.parent_path()) {
    const auto skills = at / kProjectSkills;
    bool qualifies = false;
    if (host_kind == 1) {
      // True on the first pass and false for the parent, so exactly one folder is listed and
      // `admits` is never asked.
      qualifies = at == canonical;
    } else {
      // For kind 2 the list is consulted only when `admits` says no. The match is on the full
      // skill folder path, built from the resolved folder.
      qualifies =
          admits(at) || (host_kind == 2 && std::ranges::find(server.project_dirs, skills) != server.project_dirs.end());
    }
    if (!qualifies) break;
    // Added whether or not the skill folder exists on disk.
    out.project_dirs.push_back(skills);
    if (at == root || at == at.parent_path()) break;
  }
  return out;
}

dovek_runtime::skills::SkillPaths trusted_skill_paths(HostKind host_kind, const std::filesystem::path& root,
                                                      const dovek_config::Config& config,
                                                      const std::filesystem::path& folder) {
  const auto env = dovek_env::Environment::capture();
  // A folder for which no trust target can be resolved counts as not trusted. The environment is
  // captured once, so each level is judged against the same values.
  const auto trusted = [&](const std::filesystem::path& at) {
    auto target = dovek_config::trust::resolve_trust_target(at, env);
    return target && config.trust_decision(*target) == dovek_config::trust::TrustLevel::Trusted;
  };
  // The list of server folders is empty here, so for kind 2 the trust check alone decides.
  return skill_paths(host_kind, {.root = root, .project_dirs = {}}, folder, trusted);
}

std::shared_ptr<const memory::SessionMemory> memory_for_session(
    const std::shared_ptr<const memory::ServerMemory>& server, bool own_agent_context,
    const std::filesystem::path& cwd) {
  if (!server || own_agent_context) return nullptr;
  // The session's runtime is made with the server's policy: its base switch is whether the
  // policy lets memory be used at all.
  const bool base = server->policy().any_on();
  return std::make_shared<const memory::SessionMemory>(memory::runtime_for(server->policy(), server->paths(), cwd),
                                                       base, server);
}

std::expected<void, dovek_protocol::v1::Error> start(const ServiceRequest& request, live::SessionServices& services) {
  // Must be set before `memory`, which takes its runtime from it. Both are null on a server
  // without memory.
  services.session_memory = memory_for_session(request.app.origin().memory, /*own_agent_context=*/false, request.cwd);
  services.memory = services.session_memory ? services.session_memory->runtime() : nullptr;
  // Not enabled: no local agents. Desktop services come with the session's tool set.
  services.agents = nullptr;
  services.desktop = nullptr;
  return {};
}

namespace {

// A cloud run asks before it uploads the sources it captured.
dovek_async::Async<bool> ask_upload(std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> approver,
                                    dovek_runtime::cloud_tasks::ApprovalAsk request,
                                    dovek_execution_contracts::cancel::CancelToken cancel) {
  // With nobody to ask, the answer is no.
  if (!approver) co_return false;
  auto asking = approver->approve({dovek_tools::approval::ApprovalRequest::SourceSnapshot{
                                      .tool = std::move(request.tool), .summary = std::move(request.summary)}},
                                  std::move(cancel));
  // Only an explicit approval counts; any other decision keeps the sources from being uploaded.
  co_return co_await std::move(asking) == dovek_tools::approval::ApprovalDecision::Approve;
}

}  // namespace

std::optional<live::cloud_tasks::SessionCloudTasks> cloud_tasks(
    const AppServer& app, const std::filesystem::path& cwd, const std::string& account, const std::string& session_id,
    std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> approver, dovek_async::Executor ex) {
  const auto& maker = app.origin().cloud_tasks;
  if (!maker) return std::nullopt;
  live::cloud_tasks::Approver ask = [approver = std::move(approver)](
                                        dovek_runtime::cloud_tasks::ApprovalAsk request,
                                        dovek_execution_contracts::cancel::CancelToken cancel) {
    // Each question gets its own copy of the approver in the coroutine's frame, so a pending one
    // does not depend on this closure staying alive.
    return ask_upload(approver, std::move(request), std::move(cancel));
  };
  return live::cloud_tasks::make_session_cloud_tasks(
      *maker,
      {.endpoint = std::string(app.shared_config()->resolved_managed_agents_url()),
       .cwd = cwd,
       .artifacts = app.paths().root() / "cloud-tasks",
       .credentials = app.credential_provider(),
       .fence = nullptr,
       .host = nullptr,
       .blocking = std::make_shared<const dovek_async::Executor>(app.blocking())},
      session_id, std::move(ask), account, std::move(ex));
}

}  // namespace dovek_app_server::api::session_services
