#pragma once

// The five skills that are part of the program rather than files. Their names are reserved:
// no skill directory can take one.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace dovek_session_store::skills {
struct SkillContext;
}

namespace dovek_skills {

struct BuiltinSkill {
  std::string_view name;
  std::string_view description;
  std::string_view text;  // a whole SKILL.md, front matter included
};

extern const std::array<BuiltinSkill, 5> builtin_skills;

bool is_builtin_name(std::string_view name);

// The full text of the built-in skill of exactly this name.
std::optional<std::string> load_builtin_body(std::string_view name);

// Name, path "builtin:<name>" and the full text as body.
std::optional<dovek_session_store::skills::SkillContext> builtin_context(std::string_view name);

}  // namespace dovek_skills
