// The project the session works in, learnt after the first screen: the status line's project
// name.

#include "dovek-chat/app/status_line/session_status.h"
#include "env/environment.h"
#include "project-instructions/context.h"

namespace dovek_chat::app::status_line {

void SessionStatus::update_status_project(const std::filesystem::path& state_root) const {
  if (!status_line_ || !project_) return;
  const auto home = dovek_env::Environment::capture().home();
  std::optional<std::filesystem::path> path;
  if (project_->workspace.is_git) path = project_->workspace.root;
  std::vector<std::filesystem::path> roots;
  for (const auto& s : project_->sources) roots.push_back(s.path);
  status_line_->update_status_project(path, roots, home ? std::optional(home->string()) : std::nullopt, state_root);
}

}  // namespace dovek_chat::app::status_line
