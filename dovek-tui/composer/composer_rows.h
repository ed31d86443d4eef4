#pragma once

// The composer box at the bottom of the viewport: a shaded block with the prompt glyph, the
// visible wrapped rows, the placeholder or the follow-up suggestion, and accent highlights.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/slash/slash.h"
#include "dovek-tui/text/wrap.h"

namespace dovek_tui::composer::composer_rows {

inline constexpr std::string_view kPlaceholder = "Dovek anything";

struct ComposerRows {
  std::string_view text;                                      // the composer text (or the suggestion)
  std::vector<text::ByteRange> rows;                          // visible rows, byte ranges of `text`
  std::vector<std::vector<text::ByteRange>> highlights = {};  // per row, offsets into that row
  std::span<const slash::SlashSkill> skills = {};
  std::vector<text::ByteRange> skill_mentions = {};  // "/name" tokens of known skills, in `text`
  size_t scroll_offset = 0;
  uint16_t row_count = 1;
  bool suggestion = false;
  bool placeholder = false;
  bool shell_mode = false;
};

void render_composer(custom_terminal::buffer::Buffer& buf, custom_terminal::buffer::Rect pane, const ComposerRows& in);

}  // namespace dovek_tui::composer::composer_rows
