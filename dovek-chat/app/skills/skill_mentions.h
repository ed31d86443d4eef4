#pragma once

// The skills a draft's text names, as the catalogue resolves them and a submission carries them.

#include <string>
#include <utility>
#include <vector>

#include "dovek-tui/tail.h"

namespace dovek_chat::app::skills::skill_mentions {

struct SkillMentions {
  std::vector<dovek_tui::tail::SkillMention> mentioned;
  // Skills the text mentions that could not be loaded: name and error.
  std::vector<std::pair<std::string, std::string>> failed;
};

}  // namespace dovek_chat::app::skills::skill_mentions
