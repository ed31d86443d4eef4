#pragma once

// The machine workspace of a Dovek server, built from the configuration, and the working-folder
// check in the text form the command-line callers report.

#include <expected>
#include <filesystem>
#include <string>

#include "config/paths.h"
#include "dovek-app-server/workspace/workspace.h"

namespace dovek_config {
struct Config;
}
namespace dovek_env {
class Environment;
}

namespace dovek_app_server::workspace {

using AllowedRoots = Workspace;

// HOME when it is set, not empty and absolute; else "could not resolve the home folder".
[[nodiscard]] std::expected<std::filesystem::path, std::string> home_folder(const dovek_env::Environment& env);

// `app_server.allowed_roots` when set (each absolute, the existing ones canonical), else the home
// folder with the configuration's trust decisions; the scratch folder is under the state root.
[[nodiscard]] std::expected<Workspace, std::string> allowed_roots(const dovek_config::Config& config,
                                                                  const dovek_config::paths::Paths& paths,
                                                                  const dovek_env::Environment& env);

// `Workspace::thread_cwd` of an existing folder, the refusal as its text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> thread_cwd(const Workspace& workspace,
                                                                           const std::filesystem::path& cwd,
                                                                           const dovek_env::Environment& env);

}  // namespace dovek_app_server::workspace
