#pragma once

// What the server equips each session it loads with, besides the conversation: its approval
// prompter, the project skill folders of its workspace, its share of the server's memory, and
// the per-session services loading starts before the session's tool set is built (long-term
// memory, and the local agent runtime of its subagents, not enabled on this server yet).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-app-server/subscribers.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-runtime/skills.h"

namespace dovek_config {
struct Config;
}
namespace dovek_app_server::approval {
class RemoteApprovalPrompter;
}
namespace dovek_app_server::memory {
class ServerMemory;
class SessionMemory;
}  // namespace dovek_app_server::memory
namespace dovek_tools::approval {
class ApprovalPrompter;
}
namespace dovek_app_server::live {
struct SessionServices;
}
namespace dovek_app_server::live::cloud_tasks {
struct SessionCloudTasks;
}
namespace dovek_app_server::api {
class AppServer;
}

namespace dovek_app_server::api::session_services {

inline constexpr std::chrono::seconds kApprovalWait{300};
inline constexpr const char* kProjectSkills = ".agents/skills";

// How the server was started: only the requested folder counts (1), or folders the workspace
// admits plus those whose skill folder the server already lists (2), or the admitted ones (0).
using HostKind = uint8_t;

// The session's approval prompter: its viewer decides, within 300 seconds.
std::shared_ptr<approval::RemoteApprovalPrompter> session_approver(subscribers::Subscribers subscribers);

// The server's skill paths with the project skill folders of `folder`: from it up to its
// repository's root (the nearest folder holding `.git`; the folder itself outside any), nearest
// first, stopping at the first folder that does not qualify. `admits` is the workspace's trust
// check of a folder. A folder that no longer exists has none.
dovek_runtime::skills::SkillPaths skill_paths(HostKind host_kind, const dovek_runtime::skills::SkillPaths& server,
                                              const std::filesystem::path& folder,
                                              const std::function<bool(const std::filesystem::path&)>& admits);

// The same for a server started as `host_kind` whose skills live below `root`, the folders
// admitted being those `config` trusts. Blocking.
dovek_runtime::skills::SkillPaths trusted_skill_paths(HostKind host_kind, const std::filesystem::path& root,
                                                      const dovek_config::Config& config,
                                                      const std::filesystem::path& folder);

// The memory of a session working in `cwd`: a runtime of its own made with the server memory's
// policy; none without a server memory, or for a session that brings an agent context of its own.
std::shared_ptr<const memory::SessionMemory> memory_for_session(
    const std::shared_ptr<const memory::ServerMemory>& server, bool own_agent_context,
    const std::filesystem::path& cwd);

// The cloud tasks of a session working in `cwd` for `account`, asking `approver` before a run
// uploads anything; none on a server that runs no cloud tasks.
std::optional<live::cloud_tasks::SessionCloudTasks> cloud_tasks(
    const AppServer& app, const std::filesystem::path& cwd, const std::string& account, const std::string& session_id,
    std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> approver, dovek_async::Executor ex);

struct ServiceRequest {
  const AppServer& app;
  std::string session_id;
  std::string thread_id;
  std::filesystem::path cwd;
  std::string account;
  bool side = false;
};

// Fills in the services `request` is given; a refusal ends the load with its code and text.
[[nodiscard]] std::expected<void, dovek_protocol::v1::Error> start(const ServiceRequest& request,
                                                                   live::SessionServices& services);

}  // namespace dovek_app_server::api::session_services
