#pragma once

// The folders the Dovek daemon may work in, and the check a working folder must pass there.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/paths.h"

namespace dovek_config {
struct Config;
}
namespace dovek_env {
class Environment;
}

namespace dovek_app_server::workspace {

struct AllowedRoots {
  // Canonical folders, outermost only, sorted.
  std::vector<std::filesystem::path> roots;
  // Where trust decisions are read from: present only when the roots are the home folder.
  std::optional<dovek_config::paths::Paths> trust;
  std::filesystem::path scratch;
};

// HOME when it is set, not empty and absolute; else "could not resolve the home folder".
[[nodiscard]] std::expected<std::filesystem::path, std::string> home_folder(const dovek_env::Environment& env);

// `app_server.allowed_roots` when set (each absolute, the existing ones canonical), else the home
// folder; the scratch folder is under the state root.
[[nodiscard]] std::expected<AllowedRoots, std::string> allowed_roots(const dovek_config::Config& config,
                                                                     const dovek_config::paths::Paths& paths,
                                                                     const dovek_env::Environment& env);

// The canonical working folder when the daemon may run a session there; the refusal's text
// otherwise ("That folder is outside the folders this machine allows", "cwd must be a folder",
// "That path does not exist", ...).
[[nodiscard]] std::expected<std::filesystem::path, std::string> thread_cwd(const AllowedRoots& roots,
                                                                           const std::filesystem::path& cwd,
                                                                           const dovek_env::Environment& env);

}  // namespace dovek_app_server::workspace
