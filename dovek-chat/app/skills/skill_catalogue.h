#pragma once

// The skills and custom commands a session working in a folder finds (the state root's and the
// folder's project skills), for the "/" menu, the skills picker and the skills a draft mentions.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/paths.h"
#include "dovek-chat/app/skills/skill_mentions.h"
#include "dovek-runtime/skills.h"
#include "dovek-tui/slash/slash.h"

namespace dovek_config {
struct Config;
}

namespace dovek_chat::app::skills::skill_catalogue {

// A skill or custom command; custom commands stay out of the skill picker.
struct SkillEntry {
  std::string name;
  std::string description;
  bool custom_command = false;
  friend bool operator==(const SkillEntry&, const SkillEntry&) = default;
};

// Custom commands (reserved names left out), then skills, then the built-in "visualize".
std::vector<SkillEntry> prompt_catalog(const dovek_runtime::skills::SkillPaths& paths,
                                       const dovek_config::Config& config);

// The entries as the "/" parser and popup take them, in the same order.
std::vector<dovek_tui::slash::SlashSkill> slash_skills(std::vector<SkillEntry> entries);

class SkillCatalogue {
 public:
  // `config`: the run's configuration, whose trust list admits a workspace's parents.
  SkillCatalogue(dovek_config::paths::Paths paths, std::shared_ptr<const dovek_config::Config> config);

  // The skill folders of a session working in `workspace`: the state root's, and `.agents/skills`
  // of the workspace and of each trusted parent up to its repository's root.
  dovek_runtime::skills::SkillPaths skill_paths(const std::filesystem::path& workspace) const;
  // The skills and custom commands for a workspace.
  [[nodiscard]] std::expected<std::vector<SkillEntry>, std::string> entries(
      const std::filesystem::path& workspace) const;
  // The skills a draft's text mentions, and the mentioned ones that could not be loaded.
  skill_mentions::SkillMentions resolve_mentions(std::string_view text, const std::filesystem::path& workspace) const;

 private:
  dovek_config::paths::Paths paths_;
  std::shared_ptr<const dovek_config::Config> config_;
};

}  // namespace dovek_chat::app::skills::skill_catalogue
