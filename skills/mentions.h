#pragma once

// Skills invoked by name in a user message ("/name" at the start or after white space): the
// mentions with their byte offsets, and each mentioned skill loaded once into a <skill> block,
// all blocks of one message within one byte budget.

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "session-store/skills.h"

namespace dovek_skills {

struct SkillsCatalog;

inline constexpr size_t kSkillTurnBudget = 32768;

// Built-in slash commands of the interface and four built-in skills: never a skill or a custom
// command of the user's.
extern const std::array<std::string_view, 40> RESERVED_COMMAND_NAMES;
bool is_reserved_command_name(std::string_view name);

struct SkillResolutionWarning {
  std::string name;
  std::string message;

  friend bool operator==(const SkillResolutionWarning&, const SkillResolutionWarning&) = default;
};

struct SkillResolution {
  std::vector<dovek_session_store::skills::SkillMention> mentions;  // in text order
  std::vector<dovek_session_store::skills::SkillContext> contexts;  // in order of first mention
  std::vector<SkillResolutionWarning> warnings;

  friend bool operator==(const SkillResolution&, const SkillResolution&) = default;
};

using NameSet = std::set<std::string, std::less<>>;

// Every mention of one of `names`, in text order.
std::vector<dovek_session_store::skills::SkillMention> find_slash_mentions(std::string_view text, const NameSet& names);

SkillResolution resolve_explicit(std::string_view text, const SkillsCatalog& catalog);

// The mentions of the one built-in skill `name` with its context; empty when it is not mentioned
// or not built in.
SkillResolution resolve_builtin_explicit(std::string_view text, std::string_view name);

namespace explicit_mentions {

// A slash that starts a candidate: first in the text or after white space.
bool has_explicit_candidate(std::string_view text);

// The skill's context, or the reason it could not be loaded.
std::variant<dovek_session_store::skills::SkillContext, std::string> load_context(std::string_view name,
                                                                                  const SkillsCatalog& catalog);

// <skill>\n<name>..</name>\n<path>..</path>\n{body}\n</skill>; name and path escaped.
std::string render_context(const dovek_session_store::skills::SkillContext& context);

}  // namespace explicit_mentions

}  // namespace dovek_skills
