/*
 * Prints the skill list or one skill's text to standard output, as the command asks. `run` sends a
 * `Show` with its name to `show_skill` and anything else to `list_skills`. The list comes from the
 * catalog found under the given paths, while a single skill is sought among the built-ins first
 * and then in the user and project folders. Only showing returns an error, as a `CliError`.
 */
#include "dovek-cli/cmd/skills/command.h"

#include <string>

#include "config/config.h"
#include "fs/path.h"
#include "session-store/skills.h"
#include "skills/builtin.h"
#include "skills/catalog.h"
#include "text/terminal.h"
#include "velmora-program/standard_output.h"

namespace velmora::cmd::skills {

namespace {

void list_skills(const dovek_runtime::skills::SkillPaths& paths, const dovek_config::Config& config) {
  auto catalog = dovek_runtime::skills::discover_skills_catalog(paths, config);
  // An empty catalog is no failure: the hint goes to standard output and `run` still succeeds.
  if (catalog.skills.empty()) {
    velmora_program::standard_output::put(stdout, kNoSkills);
    return;
  }
  // A project's skills come with the repository: what they say, and the folders they lie in,
  // reach the terminal inert, each location on its one line.
  std::string out;
  for (const auto& s : catalog.skills) {
    // Two lines for each skill: name, tab and description, then the indented path. The path keeps
    // its controls as visible escapes, so that odd folder names can still be told apart.
    out += s.name + "\t" + dovek_text::strip_terminal_controls(s.description) + "\n  ";
    dovek_text::append_controls_escaped(out, dovek_fs::path::path_to_text(s.path));
    out += "\n";
  }
  velmora_program::standard_output::put(stdout, out);
}

[[nodiscard]] std::expected<void, velmora_program::CliError> show_skill(const dovek_runtime::skills::SkillPaths& paths,
                                                                        const dovek_config::Config& config,
                                                                        const std::string& name) {
  // A built-in name is never looked up among the user's skills.
  if (auto body = dovek_skills::load_builtin_body(name)) {
    // Written without an added newline, so the output ends just as the body does.
    velmora_program::standard_output::put(stdout, *body);
    return {};
  }
  // The user's folder is passed apart from the project ones; a config without a skills section
  // counts as a default one.
  auto loaded = dovek_skills::project::load_skill(paths.root / "skills", paths.project_dirs, name,
                                                  config.skills.value_or(dovek_config::SkillsConfig{}));
  if (!loaded) return std::unexpected(velmora_program::CliError(loaded.error().message()));
  velmora_program::standard_output::put(stdout, loaded->body);
  return {};
}

}  // namespace

std::expected<void, velmora_program::CliError> run(const dovek_runtime::skills::SkillPaths& paths,
                                                   const dovek_config::Config& config,
                                                   const velmora_program::SkillsCommand& command) {
  // `get_if` yields null for other alternatives, so one added to the command would list skills
  // until it gets a branch here.
  if (const auto* s = std::get_if<velmora_program::SkillsCommand::Show>(&command.value))
    return show_skill(paths, config, s->name);
  list_skills(paths, config);
  return {};
}

}  // namespace velmora::cmd::skills
