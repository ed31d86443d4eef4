/*
 * Changes the one grouping field through the locked configuration update and turns a failure into
 * the text of a notice.
 */
#include "dovek-chat/app/stage/grouping.h"

#include "config/config.h"
#include "config/config_lock.h"

namespace dovek_chat::app::stage {

std::optional<std::string> save_grouping(const dovek_config::paths::Paths& paths,
                                         dovek_config::agents_stage_manager::AgentsStageManagerGroup group) {
  // The callback edits the configuration it is handed, so the other settings stay as they were.
  auto saved = dovek_config::config_lock::update(paths, [group](dovek_config::Config& c) {
    c.agents_stage_manager_group = group;
    return std::expected<void, std::string>();
  });
  if (saved) return std::nullopt;
  return "Could not save grouping: " + saved.error();
}

}  // namespace dovek_chat::app::stage
