#pragma once

// The "/" token under the composer's cursor and the popup entries it offers: commands and skills
// at the start of the text, skills alone inside it.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dovek-tui/slash/prompt.h"

namespace dovek_tui::slash_inline {

struct SlashToken {
  size_t start = 0, end = 0, cursor = 0;
  friend bool operator==(const SlashToken&, const SlashToken&) = default;
};

std::optional<SlashToken> slash_token_at_cursor(std::string_view text, size_t cursor);

struct InlineEntry {
  std::string_view name;
  std::string_view description;
  bool hidden = false;
};
struct InlineMatch {
  std::string_view name;
  std::string_view description;
  friend bool operator==(const InlineMatch&, const InlineMatch&) = default;
};
// The entries whose "/name" begins with the token text; built-in names other than "visualize"
// and hidden entries are left out.
std::vector<InlineMatch> entries_for_token(std::span<const InlineEntry> entries, std::string_view text, size_t start,
                                           size_t end);

std::vector<slash::prompt::SlashPopupEntry> visible_entries_at_cursor(std::string_view text, size_t cursor,
                                                                      std::span<const slash::SlashSkill> skills);

}  // namespace dovek_tui::slash_inline
