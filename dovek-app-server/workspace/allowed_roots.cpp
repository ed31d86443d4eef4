/*
 * Builds the server's Workspace from one of two sources and checks working folders against it. A
 * non-empty app_server.allowed_roots wins; otherwise HOME is the single root, and only then are
 * the configuration's trust decisions attached. Failures come back as text.
 */
#include "dovek-app-server/workspace/allowed_roots.h"

#include "config/config.h"
#include "env/environment.h"

namespace dovek_app_server::workspace {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> home_folder(const dovek_env::Environment& env) {
  auto home = env.get("HOME");
  // Emptiness is tested before front(), which is not valid on an empty string.
  if (!home || home->empty() || home->front() != '/') return std::unexpected("could not resolve the home folder");
  return fs::path(std::string(*home));
}

std::expected<Workspace, std::string> allowed_roots(const dovek_config::Config& config,
                                                    const dovek_config::paths::Paths& paths,
                                                    const dovek_env::Environment& env) {
  Workspace::Machine machine{.roots = {}, .trust = std::nullopt, .scratch = paths.scratch_dir(), .env = env};
  if (config.app_server && !config.app_server->allowed_roots.empty()) {
    for (const auto& r : config.app_server->allowed_roots) {
      // One relative entry refuses the whole list before anything is resolved; it is not dropped
      // as a missing folder is.
      if (!r.native().starts_with('/'))
        return std::unexpected("app_server.allowed_roots must be absolute: " + r.string());
    }
    auto roots = canonical_root(config.app_server->allowed_roots);
    if (!roots) return std::unexpected(roots.error().message());
    if (roots->empty()) return std::unexpected("None of app_server.allowed_roots exist");
    machine.roots = std::move(*roots);
    return Workspace(std::move(machine));
  }
  auto home = home_folder(env);
  if (!home) return std::unexpected(home.error());
  auto roots = canonical_root({*home});
  if (!roots) return std::unexpected(roots.error().message());
  // Unlike the configured list, an empty result is accepted here: a HOME that does not exist gives
  // a workspace without roots, not an error.
  machine.roots = std::move(*roots);
  machine.trust = paths;
  return Workspace(std::move(machine));
}

std::expected<fs::path, std::string> thread_cwd(const Workspace& workspace, const fs::path& cwd,
                                                const dovek_env::Environment&) {
  auto folder = check_working_folder(workspace, cwd.native());
  if (!folder) return std::unexpected(folder.error().to_string());
  return std::move(*folder);
}

}  // namespace dovek_app_server::workspace
