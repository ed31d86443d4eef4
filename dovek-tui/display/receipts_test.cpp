/*
 * Checks the canvas receipt, from ordinary text to both length limits.
 */
#include "dovek-tui/display/receipts.h"

#include <gtest/gtest.h>

namespace dovek_tui::display::receipts {
namespace {

// Titles of 160 and folders of 4096 characters are kept whole, and one more character brings in
// the fallback word. Blank parts do not, so two empty strings give "Canvas:  ()".
TEST(CanvasSummary, Parts) {
  std::string t160(160, 't');
  std::string f4096(4096, 'f');
  struct Case {
    std::string title, folder, out;
  } cases[] = {
      {"Sales chart", "/tmp/canvas/sales", "Canvas: Sales chart (/tmp/canvas/sales)\n"},
      {t160, "/c", "Canvas: " + t160 + " (/c)\n"},
      {t160 + "t", "/c", "Canvas: Canvas (/c)\n"},
      {"   ", "/c", "Canvas:  (/c)\n"},
      {"two\nlines\tand  tabs", "/c", "Canvas: two lines and tabs (/c)\n"},
      {"T", f4096, "Canvas: T (" + f4096 + ")\n"},
      {"T", f4096 + "f", "Canvas: T (source folder)\n"},
      {"", "", "Canvas:  ()\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(canvas_summary(c.title, c.folder), c.out) << c.title;
}

}  // namespace
}  // namespace dovek_tui::display::receipts
