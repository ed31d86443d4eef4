#pragma once

// Turns a conversation the engine has assembled (a fresh session, a resumed one, a fork or a side
// conversation) into a loaded live session: its identity, its project context and skills, its
// prompters, shell processes and canvas, its tool set with the session's MCP servers discovered
// in the background, and its restored permission mode. Nothing is entered into the hub and no
// client is attached here: the caller does both.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-app-server/live/tools.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-runtime/skills.h"

namespace dovek_app_server::live {
class LiveSession;
struct SessionServices;
}  // namespace dovek_app_server::live
namespace dovek_execution_contracts::dispatch {
class ToolDispatch;
}

namespace dovek_app_server::api {
class AppServer;
}

namespace dovek_app_server::api::session_loading {

// The saved project a working folder belongs to: its rendered `<project_context>` block and the
// folders its instructions are read from.
struct ProjectSnapshot {
  std::string block;
  std::vector<std::filesystem::path> instruction_roots;
};
// None: the folder is in no project; an error is the project's sentence for people.
using ProjectLookup =
    std::function<std::expected<std::optional<ProjectSnapshot>, std::string>(const std::filesystem::path& cwd)>;

// Starts the per-session services in place of `session_services::start`; the load fails with the
// refusal.
using StartServices = std::function<std::expected<void, dovek_protocol::v1::Error>(live::SessionServices&)>;

struct SessionLoad {
  dovek_core::session::ChatSession session;
  std::shared_ptr<AppServer> server;
  std::filesystem::path cwd;
  std::string account;
  bool unattended = false;
  // Empty: the folder belongs to no saved project.
  ProjectLookup project;
  // Empty: `session_services::start`.
  StartServices services;
  // What runs once the MCP discovery has composed the tool set (the session's warm-up); not for a
  // side conversation. Empty: the server's warm-up of `warm::prepare`.
  live::tools::WarmUp warm_up;
  // A tool dispatch fixed for the session's life: nothing is discovered, reloaded or refreshed.
  std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch> fixed_tools;
};

struct SessionIdentity {
  std::string thread_id;
  std::string session_id;
};
// A new thread id at every load (a random version-4 UUID, lower-case and hyphenated); the session
// id is the saved session's, or the thread id for a side conversation or a session without a
// transcript.
[[nodiscard]] std::expected<SessionIdentity, dovek_protocol::v1::Error> session_identity(
    const dovek_core::session::ChatSession& session);

// The state root's skills and commands, and the working folder's project skills. Blocking.
dovek_runtime::skills::SkillPaths skill_paths(const AppServer& app, const std::filesystem::path& cwd);

// The session's project context: the rendered block appended to its extra context text (after
// two line feeds when there is text already) and the tracker's project roots set (none without a
// project).
void apply_project(dovek_core::session::ChatSession& session, const std::optional<ProjectSnapshot>& project);

[[nodiscard]] dovek_async::Async<std::expected<std::shared_ptr<live::LiveSession>, dovek_protocol::v1::Error>>
load_session(SessionLoad load);

}  // namespace dovek_app_server::api::session_loading
