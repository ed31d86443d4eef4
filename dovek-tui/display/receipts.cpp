/*
 * Builds the one-line canvas receipt from a title and a folder, each cleaned by single_line.
 */
#include "dovek-tui/display/receipts.h"

#include "dovek-tui/display/single_line.h"

namespace dovek_tui::display::receipts {

std::string canvas_summary(std::string_view title, std::string_view source_folder) {
  auto t = single_line(title, kMaxCanvasTitleChars);
  auto f = single_line(source_folder, kMaxCanvasFolderChars);
  std::string out = "Canvas: ";
  // The fallback is for an overlong title; a blank one cleans to an empty string and leaves
  // nothing between the colon and the bracket.
  out += t ? *t : "Canvas";
  out += " (";
  out += f ? *f : "source folder";
  out += ")\n";
  return out;
}

}  // namespace dovek_tui::display::receipts
