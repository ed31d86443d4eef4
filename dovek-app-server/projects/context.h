#pragma once

// The project a session's working folder belongs to, as a block of the session's extra context,
// and the folders of it where instruction files may be discovered: those the workspace admits or
// the configuration trusts. Each resolution reads the catalog and the configuration afresh.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "config/paths.h"
#include "dovek-app-server/projects/error.h"
#include "dovek-app-server/workspace/workspace.h"

namespace dovek_app_server::projects::context {

struct Snapshot {
  std::string id;
  std::string name;
  std::vector<std::string> folders;            // as stored
  std::vector<std::string> instruction_roots;  // the canonical folders that passed, in stored order

  // The <project_context> block.
  std::string render() const;
};

class ProjectContext {
 public:
  // `base_text`: the session's extra context text before any project block.
  ProjectContext(dovek_config::paths::Paths paths, workspace::Workspace workspace, std::filesystem::path cwd,
                 std::optional<std::string> base_text)
      : paths_(std::move(paths)),
        workspace_(std::move(workspace)),
        cwd_(std::move(cwd)),
        base_text_(std::move(base_text)) {}

  // The project whose folder holds the working folder most closely (the later one on a tie);
  // none when no project holds it. Blocking.
  [[nodiscard]] std::expected<std::optional<Snapshot>, ProjectError> resolve(const std::string& account_id) const;
  // `resolve` on the blocking pool; a job that fails is "background task failed".
  [[nodiscard]] dovek_async::Async<std::expected<std::optional<Snapshot>, ProjectError>> resolve_on(
      dovek_async::Executor blocking, std::string account_id) const;

  // The session's extra context text with the block of `snapshot` after the base text; the base
  // text alone without one. Resolving again therefore replaces the block, never adds a second.
  std::optional<std::string> extra_context(const std::optional<Snapshot>& snapshot) const;

 private:
  dovek_config::paths::Paths paths_;
  workspace::Workspace workspace_;
  std::filesystem::path cwd_;
  std::optional<std::string> base_text_;
};

}  // namespace dovek_app_server::projects::context
