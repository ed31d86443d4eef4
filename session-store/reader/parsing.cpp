/*
 * Turns one transcript line into a record for the replay loop and prunes the skill mentions a user
 * record carries. The parse has three outcomes: a record, an empty optional that makes the loop go
 * on to the next line, or an error that ends the load. The functions keep no state between calls,
 * so the caller supplies the line index and the count of blanks it dropped.
 */
#include "session-store/reader/parsing.h"

#include <algorithm>

#include "log/log.h"
#include "session-store/format/storage_error.h"
#include "text/utf8.h"

namespace dovek_session_store::reader::parsing {

namespace {
constexpr std::string_view kTarget = "dovek_session_store::reader::parsing";
}  // namespace

// With 20000 blanks dropped before an "x", the parser's column 1 becomes 20001. The sum is made in
// 64 bits and capped, so a huge run of blanks cannot wrap the column.
format::JsonError after_blanks(format::JsonError e, uint64_t blanks) {
  // A record line holds no line feed before its end, so its errors all stand on line 1.
  if (e.line == 1) e.column = static_cast<uint32_t>(std::min<uint64_t>(e.column + blanks, UINT32_MAX));
  return e;
}

std::expected<std::optional<format::SessionLine>, format::StorageError> parse_record_line(std::string_view text,
                                                                                          size_t line_idx, bool whole,
                                                                                          uint64_t blanks) {
  auto line = format::read_line(text);
  if (!line) {
    // A line that parses is UTF-8 (the parser checks every string, and JSON has no other place
    // for bytes above 0x7F), so only a failed one is checked.
    if (whole && !dovek_text::is_valid_utf8(text)) {
      return std::unexpected(format::StorageError(
          dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::InvalidData, "stream did not contain valid UTF-8")));
    }
    dovek_log::warn(kTarget, "skipping malformed session line",
                    {{"line_idx", std::to_string(line_idx)},
                     {"error", after_blanks(format::JsonError::from(line.error()), blanks).to_string()}});
    return std::optional<format::SessionLine>();
  }
  if (line->item.kind() == format::ItemKind::Meta) {
    dovek_log::warn(kTarget, "unexpected `meta` after header \u2014 skipping",
                    {{"line_idx", std::to_string(line_idx)}});
    return std::optional<format::SessionLine>();
  }
  return std::optional<format::SessionLine>(std::move(*line));
}

void filter_skill_mentions(format::UserItem& user, size_t line_idx) {
  std::string_view text = user.text;
  uint64_t prev_end = 0;
  size_t discarded = 0;
  std::vector<skills::SkillMention> kept;
  for (auto& m : user.skill_mentions) {
    // The order matters: the range checks and `start != end` come before `text[m.start]` and the
    // subtraction, so neither can leave the text or wrap. In "use /lint", the span 4 to 9 has its
    // slash at 4 and 9 - 4 - 1 = 4 bytes of name.
    bool ok = prev_end <= m.start && m.start <= m.end && m.end <= text.size() &&
              dovek_text::is_char_boundary(text, m.start) && dovek_text::is_char_boundary(text, m.end) &&
              m.start != m.end && text[m.start] == '/' && m.end - m.start - 1 == m.name.size() &&
              text.substr(m.start + 1, m.end - m.start - 1) == m.name;
    if (!ok) {
      ++discarded;
      continue;
    }
    // Moves only past kept mentions, so a dropped one blocks nothing after it, while a duplicate
    // or overlap of a kept one fails `prev_end <= m.start`.
    prev_end = m.end;
    kept.push_back(std::move(m));
  }
  user.skill_mentions = std::move(kept);
  if (discarded > 0) {
    dovek_log::warn("dovek_session_store::reader", "discarding invalid persisted skill mention metadata",
                    {{"line_idx", std::to_string(line_idx)}, {"discarded", std::to_string(discarded)}});
  }
}

}  // namespace dovek_session_store::reader::parsing
