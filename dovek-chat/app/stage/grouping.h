#pragma once

// The agents stage's grouping, saved to config.toml when the user changes it.

#include <optional>
#include <string>

#include "config/agents_stage_manager.h"

namespace dovek_config::paths {
class Paths;
}

namespace dovek_chat::app::stage {

// Writes `agents_stage_manager_group` under config.lock; the notice the stage shows when that
// fails, none when it was saved.
std::optional<std::string> save_grouping(const dovek_config::paths::Paths& paths,
                                         dovek_config::agents_stage_manager::AgentsStageManagerGroup group);

}  // namespace dovek_chat::app::stage
