#pragma once

// The "@" mention token under the composer's cursor.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dovek_tui::mention::trigger {

struct MentionToken {
  std::string query;  // after "@", up to the cursor
  size_t start = 0;   // the "@"
  size_t end = 0;     // the cursor
  friend bool operator==(const MentionToken&, const MentionToken&) = default;
};

std::optional<MentionToken> current_mention_token(std::string_view text, size_t cursor);

}  // namespace dovek_tui::mention::trigger
