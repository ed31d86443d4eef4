#pragma once

// The skill mentions in a text: "/name" tokens naming a known skill that is not a built-in
// command ("/visualize" counts although it is one).

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dovek_tui::app::render {

struct SkillMentionToken {
  std::string name;
  size_t start = 0;  // at the "/"
  size_t end = 0;
  friend bool operator==(const SkillMentionToken&, const SkillMentionToken&) = default;
};

std::vector<SkillMentionToken> skill_mention_tokens(std::string_view text,
                                                    const std::set<std::string, std::less<>>& skills,
                                                    const std::function<bool(std::string_view)>& is_builtin_command);

}  // namespace dovek_tui::app::render
