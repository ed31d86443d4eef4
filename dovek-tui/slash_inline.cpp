/*
 * Finds the word with a leading "/" that the cursor is in and turns the part of it before the
 * cursor into popup entries. visible_entries_at_cursor is the way in: it asks
 * slash_token_at_cursor for the token, then chooses between the full list and the skills alone by
 * where the token starts. Positions are byte offsets into UTF-8 text, and matching is by exact
 * case.
 */
#include "dovek-tui/slash_inline.h"

#include "text/utf8.h"

namespace dovek_tui::slash_inline {

using slash::prompt::SlashPopupEntry;

std::optional<SlashToken> slash_token_at_cursor(std::string_view text, size_t cursor) {
  if (cursor > text.size() || !dovek_text::is_char_boundary(text, cursor)) return std::nullopt;
  // The token begins after the last white space before the cursor, found going back from it:
  // every key asks, and a long draft must not cost each key its whole length.
  size_t start = cursor;
  // Stepping to the start of the character before keeps decode off the middle of a multi-byte one.
  // At the end, start is the first byte of the word, or the cursor itself if white space comes
  // right before it.
  while (start > 0) {
    const size_t prev = dovek_text::floor_char_boundary(text, start - 1);
    if (dovek_text::is_white_space(dovek_text::decode(text, prev).c)) break;
    start = prev;
  }
  if (start >= text.size() || text[start] != '/') return std::nullopt;
  size_t end = start;
  while (end < text.size()) {
    auto d = dovek_text::decode(text, end);
    if (dovek_text::is_white_space(d.c)) break;
    end += d.len;
  }
  if (end < cursor) return std::nullopt;
  return SlashToken{start, end, cursor};
}

std::vector<InlineMatch> entries_for_token(std::span<const InlineEntry> entries, std::string_view text, size_t start,
                                           size_t end) {
  std::vector<InlineMatch> out;
  // start must lie within the text and end must not be below it. The matches are views of the
  // entries' strings, so those have to outlive the result.
  std::string_view token = text.substr(start, end - start);
  for (const auto& e : entries) {
    if (e.hidden) continue;
    // parse treats "visualize" as a skill of its own name, so it stays on offer inside the text
    // where other built-ins do not.
    if (e.name != "visualize" && slash::is_builtin_command_name(e.name)) continue;
    if (("/" + std::string(e.name)).starts_with(token)) out.push_back({e.name, e.description});
  }
  return out;
}

std::vector<SlashPopupEntry> visible_entries_at_cursor(std::string_view text, size_t cursor,
                                                       std::span<const slash::SlashSkill> skills) {
  auto token = slash_token_at_cursor(text, cursor);
  // Without a token, empty text still lists everything, while other text closes the list with an
  // empty result.
  if (!token) return text.empty() ? slash::visible_entries_with_skills("", skills) : std::vector<SlashPopupEntry>{};
  // What stands after the cursor does not narrow the list: "/model" with the cursor at 3 matches
  // by "/mo".
  if (token->start == 0) return slash::visible_entries_with_skills(text.substr(0, cursor), skills);
  std::vector<InlineEntry> inline_entries;
  for (const auto& s : skills)
    if (!s.is_command) inline_entries.push_back({s.name, s.description});
  std::vector<SlashPopupEntry> out;
  for (const auto& m : entries_for_token(inline_entries, text, token->start, cursor))
    out.push_back(SlashPopupEntry{
        .kind = SlashPopupEntry::Kind::Skill, .name = std::string(m.name), .description = std::string(m.description)});
  return out;
}

}  // namespace dovek_tui::slash_inline
