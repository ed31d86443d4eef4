#pragma once

// Starting the native agent of an external session, fresh or continuing a native conversation.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-app-server/backend/external/agent.h"

namespace dovek_app_server::backend::external {
class DriverAgent;
}

namespace dovek_app_server::api::external {

struct LaunchRequest {
  backend::external::ExternalAgent agent = backend::external::ExternalAgent::Codex;
  std::optional<std::string> native_id;  // the native conversation to continue
  std::optional<std::string> model;
  std::filesystem::path cwd;
  backend::external::PermissionMode permission = backend::external::PermissionMode::Ask;
};

// The launched agent; no agent process is left when it fails.
[[nodiscard]] dovek_async::Async<
    std::expected<std::shared_ptr<backend::external::DriverAgent>, backend::external::AgentError>>
launch_native(dovek_async::Executor ex, LaunchRequest request);

// The identity of the agent's native conversation, as the transcript records it.
std::string native_identity(const backend::external::DriverAgent& agent);

}  // namespace dovek_app_server::api::external
