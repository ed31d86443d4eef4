#pragma once

// Skills that go with a user message: their texts, and where the message names them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/codec_fwd.h"

namespace dovek_session_store::skills {

struct SkillContext {
  std::string name;
  std::string path;
  std::string body;

  friend bool operator==(const SkillContext&, const SkillContext&) = default;
};

// Byte offsets of a "/<name>" run in the user record's text.
struct SkillMention {
  std::string name;
  uint64_t start = 0;
  uint64_t end = 0;

  friend bool operator==(const SkillMention&, const SkillMention&) = default;
};

// Whether `m` names "/<name>" in `text` at or after `previous_end`, the end of the last valid
// mention before it (0 for the first).
bool is_valid_mention(std::string_view text, const SkillMention& m, uint64_t previous_end);

// Keeps the valid mentions in order, each checked against the last kept one; returns how many
// were dropped. Written records are not checked, so a loaded record may carry bad offsets.
size_t retain_valid_mentions(std::string_view text, std::vector<SkillMention>& mentions);

}  // namespace dovek_session_store::skills

DOVEK_DECLARE_CODEC(dovek_session_store::skills::SkillContext);
DOVEK_DECLARE_CODEC(dovek_session_store::skills::SkillMention);
