#pragma once

// The workspace as the fork and side-conversation handlers check folders against it: a
// session's recorded folder resolved again, and a folder the server has just made admitted.

#include <expected>
#include <filesystem>

#include "dovek-app-server/workspace/allowed_roots.h"
#include "dovek-app-server/workspace/error.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "env/environment.h"

namespace dovek_app_server::api {
class AppServer;
}

namespace dovek_app_server::api::folders {

// The roots of this machine, read once per request.
struct Place {
  dovek_env::Environment env = dovek_env::Environment::capture();
  workspace::AllowedRoots roots;
};

[[nodiscard]] std::expected<Place, dovek_protocol::v1::Error> place_of(const AppServer& app);

// The recorded folder as the workspace resolves it now. Blocking.
[[nodiscard]] std::expected<std::filesystem::path, workspace::WorkspaceError> resolve(
    const Place& place, const std::filesystem::path& recorded);

// A canonical folder the server has just made, admitted when the workspace holds it. Blocking.
[[nodiscard]] std::expected<void, workspace::WorkspaceError> admit(const Place& place,
                                                                   const std::filesystem::path& folder);

}  // namespace dovek_app_server::api::folders
