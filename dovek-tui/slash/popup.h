#pragma once

// Drawing of the slash popup: marker, label, tag and description per row, and a key footer.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/slash/prompt.h"

namespace dovek_tui::slash::popup {

// The row label: the table name; a skill's name with each "-" and "_" shown as a space; "/" and a
// command's name.
std::string entry_label(const prompt::SlashPopupEntry& entry);
// `text` unchanged if it fits, else its longest prefix of at most width - 1 columns and "…",
// character by character; control characters take no column.
std::string truncate_to_width(std::string_view text, size_t width);

struct SlashPopup {
  size_t selected = 0;
  size_t scroll = 0;

  void render(custom_terminal::buffer::Rect area, custom_terminal::buffer::Buffer& buf,
              std::span<const prompt::SlashPopupEntry> entries) const;
};

}  // namespace dovek_tui::slash::popup
