#pragma once

// read_skill's call: a built-in skill's body at once, else the skill loaded through the skills
// catalogue on the blocking pool.

#include <memory>

#include "dovek-tools/registry.h"

namespace dovek_tools::read_skill {

// `skills` are the session's settings, copied; `blocking` runs the load.
std::shared_ptr<const mirel_core::tool::ToolDyn> tool(registry::SkillCatalog skills, registry::BlockingPost blocking,
                                                      mirel_core::completion::request::ToolDefinition definition);

// Whether `path` lies in `root`, compared component by component.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace dovek_tools::read_skill
