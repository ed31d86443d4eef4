/*
 * Resolves the skill or command texts that accompany a user message, and renders the skills block
 * of a session's instructions. For a message, resolve_message() tries built-in skills, then custom
 * commands, then skill mentions, and stops at the first that applies. Nothing is cached between
 * calls: the catalogs are discovered again whenever one is needed. The block is made in two steps,
 * rendered from the catalog first and appended to the session later.
 */
#include "dovek-runtime/skills.h"

#include <algorithm>
#include <limits>

#include "config/config.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-runtime/commands.h"
#include "fs/path.h"
#include "skills/catalog.h"
#include "text/utf8.h"

namespace dovek_runtime::skills {

using dovek_session_store::skills::SkillContext;
using dovek_skills::explicit_mentions::has_explicit_candidate;
using dovek_skills::explicit_mentions::render_context;

namespace {

constexpr std::string_view kPlaceholder = "$ARGUMENTS";

dovek_config::SkillsConfig skills_section(const dovek_config::Config& config) {
  return config.skills.value_or(dovek_config::SkillsConfig{});
}

// Searches the template only, never the inserted text, so arguments that contain the placeholder
// are copied literally. "fix $ARGUMENTS now" with "a.c" gives "fix a.c now"; a template without
// the placeholder comes back unchanged and the arguments are dropped.
std::string expand(std::string_view tmpl, std::string_view arguments) {
  std::string out;
  size_t pos = 0;
  for (size_t at = tmpl.find(kPlaceholder); at != std::string_view::npos; at = tmpl.find(kPlaceholder, pos)) {
    out.append(tmpl.substr(pos, at - pos));
    out.append(arguments);
    pos = at + kPlaceholder.size();
  }
  out.append(tmpl.substr(pos));
  return out;
}

// The expanded length without expanding: none when it would overflow.
std::optional<size_t> expanded_length(std::string_view tmpl, size_t arguments) {
  // Counts with the same non-overlapping scan as expand(), so the computed length matches the
  // expanded text exactly.
  size_t count = 0;
  for (size_t at = tmpl.find(kPlaceholder); at != std::string_view::npos;
       at = tmpl.find(kPlaceholder, at + kPlaceholder.size())) {
    ++count;
  }
  // The sizes are unsigned, so growing and shrinking are computed apart and neither difference
  // goes below zero.
  if (arguments >= kPlaceholder.size()) {
    size_t growth = arguments - kPlaceholder.size();
    // Dividing the remaining room by the count tests for overflow without multiplying first. A
    // count of zero must skip the division.
    if (count != 0 && growth > (std::numeric_limits<size_t>::max() - tmpl.size()) / count) return std::nullopt;
    return tmpl.size() + count * growth;
  }
  // Cannot wrap, because the template holds at least `count` whole placeholders of 10 bytes. For
  // the 18-byte "fix $ARGUMENTS now" and a 3-byte argument it gives 18 - 1 * 7 = 11.
  return tmpl.size() - count * (kPlaceholder.size() - arguments);
}

}  // namespace

dovek_skills::SkillsCatalog discover_skills_catalog(const SkillPaths& paths, const dovek_config::Config& config) {
  return dovek_skills::SkillsCatalog::for_workspace(paths.root / "skills", paths.project_dirs, skills_section(config));
}

std::optional<SkillResolution> resolve_user_command(const SkillPaths& paths, std::string_view text) {
  if (!text.starts_with('/')) return std::nullopt;
  auto catalog = commands::CommandCatalog::discover(paths.root / "commands");
  // The name runs from behind the slash to the first white space or the end: "/fix  a b " has the
  // name "fix" and the arguments "a b ". Decoding whole characters also catches white space
  // outside ASCII.
  size_t end = 1;
  while (end < text.size()) {
    auto d = dovek_text::decode(text, end);
    if (dovek_text::is_white_space(d.c)) break;
    end += d.len;
  }
  std::string_view name = text.substr(1, end - 1);
  // Leading white space goes; trailing white space is the user's.
  size_t start = end;
  while (start < text.size()) {
    auto d = dovek_text::decode(text, start);
    if (!dovek_text::is_white_space(d.c)) break;
    start += d.len;
  }
  std::string_view arguments = text.substr(start);
  // A reserved name wins over a custom command of the same name; resolve_message() then goes on to
  // skill mentions.
  if (dovek_skills::is_reserved_command_name(name)) return std::nullopt;
  auto command = std::find_if(catalog.begin(), catalog.end(), [&](const auto& c) { return c.name == name; });
  if (command == catalog.end()) return std::nullopt;

  SkillResolution r;
  r.mentions = dovek_skills::find_slash_mentions(text, dovek_skills::NameSet{std::string(name)});
  std::string path = dovek_fs::path::path_to_text(command->path);
  // Rendering with an empty body gives the bytes that the wrapping adds, which count against the
  // budget as well.
  size_t frame = render_context(SkillContext{command->name, path, ""}).size();
  auto length = expanded_length(command->body, arguments.size());
  // The length is compared first so that the subtraction cannot wrap. With a budget of 100 and a
  // length of 90, a frame of 20 exceeds the remaining 10 and the command is refused. Checking
  // sizes beforehand avoids building an oversized text.
  if (length && *length <= dovek_skills::kSkillTurnBudget && frame <= dovek_skills::kSkillTurnBudget - *length) {
    r.contexts.push_back(SkillContext{command->name, path, expand(command->body, arguments)});
  } else {
    // The mentions are still returned, with a warning in place of the context, so the message
    // counts as a command and is not searched for skills.
    r.warnings.push_back({command->name, "custom command context exceeds the " +
                                             std::to_string(dovek_skills::kSkillTurnBudget) + "-byte per-turn limit"});
  }
  return r;
}

SkillResolution resolve_skill_mentions(const SkillPaths& paths, const dovek_config::Config& config,
                                       std::string_view text) {
  // Tests the text alone first, so a message without a candidate costs no catalog discovery.
  if (!has_explicit_candidate(text)) return {};
  return dovek_skills::resolve_explicit(text, discover_skills_catalog(paths, config));
}

SkillResolution resolve_message(const SkillPaths& paths, const dovek_config::Config& config, std::string_view text) {
  for (std::string_view builtin : {"loop", "megaplan", "megareview"}) {
    auto r = dovek_skills::resolve_builtin_explicit(text, builtin);
    // A built-in skill mentioned further on does not count here; the message then goes on to the
    // other two sources.
    if (!r.mentions.empty() && r.mentions.front().start == 0) return r;
  }
  // Any result ends the search, even one that carries only a warning.
  if (auto command = resolve_user_command(paths, text)) return std::move(*command);
  return resolve_skill_mentions(paths, config, text);
}

std::optional<std::string> discover_skills_block(const SkillPaths& paths, const dovek_config::Config& config) {
  return discover_skills_catalog(paths, config).render_system_block_with(/*builtins=*/false);
}

std::optional<std::string> discover_interactive_skills_block(const SkillPaths& paths,
                                                             const dovek_config::Config& config) {
  return discover_skills_catalog(paths, config).render_system_block_with(/*builtins=*/true);
}

std::optional<std::string> session_skills_block(const SkillPaths& paths, const dovek_config::Config& config,
                                                bool interactive) {
  return interactive ? discover_interactive_skills_block(paths, config) : discover_skills_block(paths, config);
}

void add_skills_block(dovek_core::session::ChatSession& session, std::optional<std::string> block) {
  if (!block) return;
  // An empty string counts as no blocks, so the result never begins with a blank line. "A" and "B"
  // become "A", a blank line and "B". A second call appends the block again.
  if (session.context_blocks && !session.context_blocks->empty())
    session.context_blocks = *session.context_blocks + "\n\n" + *block;
  else session.context_blocks = std::move(block);
}

}  // namespace dovek_runtime::skills
