/*
 * Builds the list of slash entries offered to clients, and the names reserved from them. Commands
 * come first, then discovered skills, then a fixed set of built-ins, each turned into an entry by
 * the same helper. Both discoveries run again on every call, so changed files show up at the next
 * read.
 */
#include "dovek-app-server/prompt_catalog/slash_catalog.h"

#include <algorithm>
#include <array>

#include "dovek-runtime/commands.h"
#include "skills/builtin.h"
#include "skills/catalog.h"

namespace dovek_app_server::prompt_catalog {

namespace v1 = dovek_protocol::v1;

namespace {

// The views point at string literals, which live as long as the program; `entry` copies them into
// the response.
struct Builtin {
  std::string_view name;
  std::string_view description;
};

// The built-in skills the composer offers, in this order; plugin management is left to the model.
constexpr std::array<Builtin, 4> kBuiltins{{
    {"visualize",
     "Draw a diagram, teach with an interactive explainer, or write an editable plan beside chat. Publish only on "
     "explicit request."},
    {"loop",
     "Use for recurring tasks, periodic checks, status polling, or repeated work on an interval. Do not use for "
     "one-off tasks."},
    {"megaplan",
     "Use when the user asks for megaplan, remote repository planning, or a cloud planning pass. The model starts "
     "and controls the background run."},
    {"megareview",
     "Use when the user asks for megareview, a cloud multi-agent review, or parallel review findings. The model "
     "selects scope and controls the background run."},
}};

// The invocation is the name behind a slash: "loop" gives "/loop".
v1::PromptCatalogEntry entry(std::string_view name, std::string_view description, v1::PromptCatalogEntryKind kind) {
  return v1::PromptCatalogEntry{.name = std::string(name),
                                .description = std::string(description),
                                .kind = kind,
                                .invocation = "/" + std::string(name)};
}

}  // namespace

// A command or skill with a reserved name is dropped without an error: a command file called model
// never reaches the list. Names are not compared between the groups, so this function does not
// merge a command and a skill that share one.
v1::PromptCatalogResponse read(const dovek_runtime::skills::SkillPaths& paths, const dovek_config::Config& config) {
  v1::PromptCatalogResponse out;
  for (const auto& c : dovek_runtime::commands::CommandCatalog::discover(paths.root / "commands"))
    if (!dovek_skills::is_reserved_command_name(c.name))
      out.entries.push_back(entry(c.name, c.description, v1::PromptCatalogEntryKind::Command));
  for (const auto& s : dovek_runtime::skills::discover_skills_catalog(paths, config).skills)
    if (!dovek_skills::is_reserved_command_name(s.name))
      out.entries.push_back(entry(s.name, s.description, v1::PromptCatalogEntryKind::Skill));
  // The built-ins skip the reserved-name check that discovered entries must pass.
  for (const auto& b : kBuiltins)
    out.entries.push_back(entry(b.name, b.description, v1::PromptCatalogEntryKind::Skill));
  // "visualize" is held back because it is offered above as an entry; clients would otherwise see
  // the same name as both offered and reserved.
  for (auto name : dovek_skills::RESERVED_COMMAND_NAMES)
    if (name != "visualize") out.reserved_names.emplace_back(name);
  return out;
}

}  // namespace dovek_app_server::prompt_catalog
