/*
 * Finds skill mentions by cutting the text at white space and testing each piece as a whole, so
 * "/deploy," does not match a skill named "deploy".
 */
#include "dovek-tui/skill_mentions.h"

#include "text/utf8.h"

namespace dovek_tui::app::render {

std::vector<SkillMentionToken> skill_mention_tokens(std::string_view text,
                                                    const std::set<std::string, std::less<>>& skills,
                                                    const std::function<bool(std::string_view)>& is_builtin_command) {
  std::vector<SkillMentionToken> out;
  size_t i = 0;
  while (i < text.size()) {
    // Sets `len` on both outcomes, since both loops advance by it. A malformed sequence is not
    // white space and stays part of its token.
    auto space = [&](size_t at, size_t& len) {
      auto d = dovek_text::decode(text, at);
      len = d.len;
      return d.well_formed && dovek_text::is_white_space(d.c);
    };
    size_t len = 0;
    if (space(i, len)) {
      i += len;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && !space(i, len)) i += len;
    std::string_view token = text.substr(start, i - start);
    if (!token.starts_with('/')) continue;
    std::string_view name = token.substr(1);
    if (!skills.contains(name)) continue;
    // The exception lifts only this check; "visualize" must still be among `skills`.
    if (name != "visualize" && is_builtin_command(name)) continue;
    // Offsets are in bytes, with the end exclusive: "run /deploy now" gives 4 and 11.
    out.push_back(SkillMentionToken{.name = std::string(name), .start = start, .end = i});
  }
  return out;
}

}  // namespace dovek_tui::app::render
