// The project the session works in, learnt after the first screen: the status line's project
// name and the banner's list of instruction files.

#include "dovek-chat/app/app.h"
#include "env/environment.h"
#include "project-instructions/context.h"

namespace dovek_chat::app {

IoResult App::apply_project_update(const event::ProjectInstructions& update, Terminal& terminal) {
  // An update without a context changes nothing and counts as success.
  if (!update.context) return {};
  (void)send(ui::ev::ProjectFound{update.context});
  const auto& found = *update.context;
  // Comes before the banner test, so the status line learns the project even when there is no
  // banner.
  state_.status.update_status_project(state_.input_area.history_path().parent_path());
  const auto* banner = state_.screen.banner();
  if (!banner) return {};
  const auto home = dovek_env::Environment::capture().home();
  std::vector<dovek_tui::startup_banner::context::InstructionSource> sources;
  for (const auto& s : found.sources) sources.push_back({.path = s.path, .partial = s.truncated});
  // The event hands the banner its sources and also answers whether the lines were still owed. It
  // is sent before `update.flag` is looked at, so the sources are recorded even when no commit is
  // wanted.
  const bool owed = send(ui::ev::BannerContextFound{dovek_tui::startup_banner::ContextSources::make(
                             sources, found.block_truncated, state_.status.workspace_root(), home)})
                        .taken;
  if (!owed || !update.flag) return {};
  uint16_t width = terminal.viewport_area().width;
  // A zero-width viewport falls back on the terminal's own size; if that query fails, the width
  // stays 0.
  if (width == 0)
    if (auto size = terminal.size()) width = size->width;
  auto lines = banner->context_lines(width);
  while (!lines.empty() && lines.back().spans.empty()) lines.pop_back();
  // Nothing but blank lines means no commit.
  if (lines.empty()) return {};
  return commit(BlockKind::Banner, std::move(lines), terminal);
}

}  // namespace dovek_chat::app
