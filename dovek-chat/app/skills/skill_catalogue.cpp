/*
 * Finds the skills and custom commands that a workspace offers. Both the listing and the mention
 * lookup start from skill_paths, which decides through a trust check which project folders count,
 * and then hand those paths and the configuration to the runtime's discovery. Nothing found is
 * kept between calls, so each call looks again.
 */
#include "dovek-chat/app/skills/skill_catalogue.h"

#include "config/config.h"
#include "config/trust.h"
#include "dovek-app-server/api/session_services.h"
#include "dovek-runtime/commands.h"
#include "env/environment.h"
#include "fs/entry.h"
#include "skills/builtin.h"
#include "skills/catalog.h"
#include "skills/mentions.h"

namespace dovek_chat::app::skills::skill_catalogue {

std::vector<SkillEntry> prompt_catalog(const dovek_runtime::skills::SkillPaths& paths,
                                       const dovek_config::Config& config) {
  std::vector<SkillEntry> entries;
  for (auto& c : dovek_runtime::commands::CommandCatalog::discover(paths.root / "commands")) {
    // A custom command cannot take a reserved name: commands/fork.md yields no entry, while
    // commands/deploy.md yields "deploy".
    if (dovek_skills::is_reserved_command_name(c.name)) continue;
    entries.push_back({std::move(c.name), std::move(c.description), /*custom_command=*/true});
  }
  for (auto& s : dovek_runtime::skills::discover_skills_catalog(paths, config).skills)
    entries.push_back({std::move(s.name), std::move(s.description), false});
  // Of the built-in skills only this one is listed. Its strings are copied because the built-in
  // table is constant.
  for (const auto& b : dovek_skills::builtin_skills)
    if (b.name == "visualize") entries.push_back({std::string(b.name), std::string(b.description), false});
  return entries;
}

std::vector<dovek_tui::slash::SlashSkill> slash_skills(std::vector<SkillEntry> entries) {
  std::vector<dovek_tui::slash::SlashSkill> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back({std::move(e.name), std::move(e.description), e.custom_command});
  return out;
}

SkillCatalogue::SkillCatalogue(dovek_config::paths::Paths paths, std::shared_ptr<const dovek_config::Config> config)
    : paths_(std::move(paths)), config_(std::move(config)) {}

dovek_runtime::skills::SkillPaths SkillCatalogue::skill_paths(const std::filesystem::path& workspace) const {
  // Stays empty when the workspace cannot be resolved, for example because it does not exist; then
  // a folder is admitted by trust alone.
  const auto own = dovek_fs::file::real_path(workspace);
  const auto env = dovek_env::Environment::capture();
  // The workspace's own folder always counts; a parent only when it is trusted.
  auto admits = [&](const std::filesystem::path& at) {
    if (own && at == *own) return true;
    if (!config_) return false;
    auto target = dovek_config::trust::resolve_trust_target(at, env);
    // A folder with no trust target, or with any decision other than Trusted, is left out.
    return target && config_->trust_decision(*target) == dovek_config::trust::TrustLevel::Trusted;
  };
  // The admits callback refers to locals of this call, so it must not be used after the call
  // returns.
  return dovek_app_server::api::session_services::skill_paths(
      /*host_kind=*/0, {.root = paths_.root(), .project_dirs = {}}, workspace, admits);
}

std::expected<std::vector<SkillEntry>, std::string> SkillCatalogue::entries(
    const std::filesystem::path& workspace) const {
  if (!config_) return std::unexpected(std::string("the configuration is not loaded"));
  return prompt_catalog(skill_paths(workspace), *config_);
}

skill_mentions::SkillMentions SkillCatalogue::resolve_mentions(std::string_view text,
                                                               const std::filesystem::path& workspace) const {
  skill_mentions::SkillMentions out;
  // Without a configuration the result is empty and names no failure, whereas entries returns an
  // error in that case.
  if (!config_) return out;
  auto found = dovek_runtime::skills::resolve_skill_mentions(skill_paths(workspace), *config_, text);
  for (const auto& m : found.mentions)
    out.mentioned.push_back({.start = static_cast<size_t>(m.start), .end = static_cast<size_t>(m.end), .name = m.name});
  for (const auto& w : found.warnings) out.failed.emplace_back(w.name, w.message);
  return out;
}

}  // namespace dovek_chat::app::skills::skill_catalogue
