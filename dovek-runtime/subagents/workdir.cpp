// A child's working directory, and the short texts the model sees when a child cannot start.

#include "dovek-runtime/subagents/subagents.h"
#include "dovek-tools/path_policy.h"
#include "fs/entry.h"
#include "log/log.h"

namespace dovek_runtime::subagents {

// Logs `error` in full and returns a text that names just the stage, such as "child agent workdir
// resolution failed; see logs for details".
std::string startup_failure(std::string_view stage, std::string_view error) {
  dovek_log::warn("dovek_runtime::subagents::runner", "child agent startup failed",
                  {{"error", error}, {"stage", stage}});
  return "child agent " + std::string(stage) + " failed; see logs for details";
}

namespace {

// Whether `path` starts with every component of `root`.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& root) {
  // Whole components are compared, so /work2 does not count as inside /work, which a plain string
  // prefix would accept.
  auto p = path.begin();
  for (const auto& part : root) {
    // A trailing slash gives a path an empty last component; skipping it lets the root /work/
    // still match /work/a.
    if (part.empty()) continue;
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_child_workdir(const std::filesystem::path& workspace,
                                                                        const SpawnAgentArgs& request,
                                                                        std::optional<std::filesystem::path> home) {
  namespace pp = dovek_tools::path_policy;
  auto policy = pp::PathPolicy::create(workspace, std::move(home));
  if (!policy) return std::unexpected(startup_failure("workspace resolution", policy.error().message()));
  auto resolved = policy->resolve_through_symlinks(request.workdir.value_or("."));
  if (!resolved) {
    // An I/O failure is logged and hidden behind the stage text, while other path errors go back
    // with their message, as they concern the requested path.
    if (std::holds_alternative<pp::PathError::Io>(resolved.error().value)) {
      return std::unexpected(startup_failure("workdir resolution", resolved.error().message()));
    }
    return std::unexpected("invalid child workdir: " + resolved.error().message());
  }
  // `resolved` has had its symlinks followed, so the root needs the same: a workspace reached
  // through a link would otherwise fail the prefix test for its own subdirectories.
  auto root = dovek_fs::file::real_path(workspace);
  if (!root) return std::unexpected(startup_failure("workspace resolution", root.error().message()));
  if (!starts_with_components(*resolved, *root))
    return std::unexpected("child workdir must be inside the root workspace");
  auto st = dovek_fs::file::status(*resolved);
  if (!st || !S_ISDIR(st->st_mode)) return std::unexpected("child workdir must be an existing directory");
  return *resolved;
}

}  // namespace dovek_runtime::subagents
