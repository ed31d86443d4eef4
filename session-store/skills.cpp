/*
 * Serializes skill records and checks mention offsets against the message text. The filter walks
 * the list once, passing the end of the last kept mention to the validity check, and compacts the
 * survivors in place.
 */
#include "session-store/skills.h"
#include "formats/record.h"
#include "text/utf8.h"

namespace dovek_session_store::skills {

constexpr auto describe(dovek_formats::tag_t<SkillContext>) {
  using namespace dovek_formats;
  return record<SkillContext>("SkillContext", req("name", &SkillContext::name), req("path", &SkillContext::path),
                              req("body", &SkillContext::body));
}

constexpr auto describe(dovek_formats::tag_t<SkillMention>) {
  using namespace dovek_formats;
  return record<SkillMention>("SkillMention", req("name", &SkillMention::name),
                              req<UsizeCodec>("start", &SkillMention::start),
                              req<UsizeCodec>("end", &SkillMention::end));
}

}  // namespace dovek_session_store::skills

namespace dovek_session_store::skills {

// For the text "use /fmt now" and the name "fmt", start 4 and end 8 pass: byte 4 is the slash and
// 8 - 4 - 1 is the name's 3 bytes.
bool is_valid_mention(std::string_view text, const SkillMention& m, uint64_t previous_end) {
  if (m.start < previous_end) return false;
  if (m.start > m.end) return false;
  if (m.end > text.size() || !dovek_text::is_char_boundary(text, m.start) || !dovek_text::is_char_boundary(text, m.end))
    return false;
  // An empty range can sit at text.size(), so it must go before text[m.start] is read and before
  // end - start - 1 could wrap.
  if (m.start == m.end) return false;
  if (text[m.start] != '/') return false;
  if (m.end - m.start - 1 != m.name.size()) return false;
  return text.substr(m.start + 1, m.end - m.start - 1) == m.name;
}

size_t retain_valid_mentions(std::string_view text, std::vector<SkillMention>& mentions) {
  uint64_t last_end = 0;
  size_t kept = 0;
  for (size_t i = 0; i < mentions.size(); ++i) {
    if (!is_valid_mention(text, mentions[i], last_end)) continue;
    // Only a kept mention moves the limit. After keeping 0-4 and dropping an overlapping 2-6, a
    // mention at 5-9 is still compared with 4.
    last_end = mentions[i].end;
    if (kept != i) mentions[kept] = std::move(mentions[i]);
    ++kept;
  }
  size_t dropped = mentions.size() - kept;
  mentions.resize(kept);
  return dropped;
}

}  // namespace dovek_session_store::skills

DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::skills::SkillContext);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::skills::SkillMention);
