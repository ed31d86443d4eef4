/*
 * Walks back from the cursor one UTF-8 character at a time until it meets an "@". The "@" counts
 * only at the start of the text or after white space, and white space met first ends the search
 * with no token.
 */
#include "dovek-tui/mention/trigger.h"

#include "text/utf8.h"

namespace dovek_tui::mention::trigger {

namespace {

size_t prev_pos(std::string_view s, size_t p) {
  --p;
  while (p > 0 && dovek_text::is_continuation_byte(s[p])) --p;
  return p;
}

bool white(std::string_view s, size_t p) { return dovek_text::is_white_space(dovek_text::decode(s, p).c); }

}  // namespace

std::optional<MentionToken> current_mention_token(std::string_view text, size_t cursor) {
  if (cursor == 0 || cursor > text.size() || !dovek_text::is_char_boundary(text, cursor)) return std::nullopt;
  for (size_t p = cursor; p > 0;) {
    p = prev_pos(text, p);
    if (text[p] == '@') {
      // An "@" inside a word is refused: "a@b" gives none, while "a @b" with the cursor at 4 gives
      // the query "b" and start 2.
      if (p > 0 && !white(text, prev_pos(text, p))) return std::nullopt;
      return MentionToken{.query = std::string(text.substr(p + 1, cursor - p - 1)), .start = p, .end = cursor};
    }
    if (white(text, p)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace dovek_tui::mention::trigger
