#pragma once

// The receipts a turn shows for what it made.

#include <string>
#include <string_view>

namespace dovek_tui::display::receipts {

inline constexpr size_t kMaxCanvasTitleChars = 160;
inline constexpr size_t kMaxCanvasFolderChars = 4096;

// "Canvas: <title> (<folder>)" and a line feed; each part on one line, "Canvas" for a title over
// 160 characters and "source folder" for a folder over 4096.
std::string canvas_summary(std::string_view title, std::string_view source_folder);

}  // namespace dovek_tui::display::receipts
