/*
 * Draws the dialog into an in-memory buffer and compares the resulting rows as text. The path
 * draw(), then inside(), strips borders and margins but keeps each row, so an index into the
 * result is a screen row counted from the top border. The expected indexes therefore fix the order
 * and the blank rows of the layout as well as the wording.
 */
#include "dovek-tui/workspace_trust.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dovek-tui/overlay_testing.h"

namespace dovek_tui::workspace_trust {
namespace {

using custom_terminal::buffer::Buffer;
using custom_terminal::buffer::Rect;
using overlay_testing::rows_of;

std::vector<std::string> draw(const WorkspaceTrustDialog& d, uint16_t w, uint16_t h) {
  Buffer b(Rect{.x = 0, .y = 0, .width = w, .height = h});
  d.render(b.area(), b);
  return rows_of(b);
}

// The text of the rows inside the box, margins and borders removed.
std::vector<std::string> inside(const std::vector<std::string>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    std::string s = r;
    // The vertical border is one column on screen but three bytes in UTF-8.
    if (s.starts_with("\u2502")) s = s.substr(3);
    if (s.ends_with("\u2502")) s.resize(s.size() - 3);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    // Blank rows are kept too; dropping them would shift the indexes the tests rely on.
    out.push_back(s);
  }
  return out;
}

// Matches a whole row, not a part of one.
bool has(const std::vector<std::string>& rows, std::string_view text) {
  return std::find(rows.begin(), rows.end(), text) != rows.end();
}

TEST(WorkspaceTrustDialog, PathIsShownWithReplacementCharacters) {
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xff escape.
  WorkspaceTrustDialog d(
      "/tmp/a\xff"
      "b",
      /*persist=*/true);
  EXPECT_EQ(d.path,
            "/tmp/a\ufffd"
            "b");
}

TEST(WorkspaceTrustDialog, BodyWithAndWithoutPersistAndAfterAnError) {
  WorkspaceTrustDialog saved("/work/proj", /*persist=*/true);
  const auto a = inside(draw(saved, 100, 20));
  // Row 0 is the border and row 1 the padding, so the body starts at row 2.
  EXPECT_EQ(a[2], "/work/proj");
  EXPECT_EQ(a[4], "Velmora agents can read, modify, and execute files with your user permissions.");
  EXPECT_EQ(a[5], "Continue only if you trust the contents of this workspace.");
  EXPECT_EQ(a[7], "\u2192 1. Yes, trust and continue");
  EXPECT_EQ(a[9], "\u2191\u2193 navigate \u00b7 1/2 choose \u00b7 Enter confirm \u00b7 Esc cancel");

  WorkspaceTrustDialog once("/work/proj", /*persist=*/false);
  const auto b = inside(draw(once, 100, 20));
  // The notice and its blank row push the warning down from row 4 to row 6.
  EXPECT_EQ(b[4], "Trust applies only to this run and will not be saved.");
  EXPECT_EQ(b[5], "");
  EXPECT_EQ(b[6], "Velmora agents can read, modify, and execute files with your user permissions.");

  // Moves off the first option so that the reset by set_error() can be seen.
  once.selected = 1;
  once.set_error("No space left on device");
  EXPECT_EQ(once.selected, 0);
  once.set_error("Permission denied");
  const auto c = inside(draw(once, 100, 20));
  // The error sits between the notice and the warning, moving the latter two rows further, to row
  // 8.
  EXPECT_EQ(c[6], "Could not save workspace trust: Permission denied");
  EXPECT_EQ(c[7], "");
  EXPECT_EQ(c[8], "Velmora agents can read, modify, and execute files with your user permissions.");
  EXPECT_FALSE(has(c, "Could not save workspace trust: No space left on device"));
}

TEST(WorkspaceTrustDialog, NarrowTerminalGetsTheShortHint) {
  WorkspaceTrustDialog d("/work/proj", /*persist=*/true);
  // 40 columns less borders and margins leave 34 for text, too few for the long hint.
  const auto rows = draw(d, 40, 20);
  EXPECT_TRUE(rows[0].starts_with("\u250c Trust this workspace? \u2500")) << rows[0];
  EXPECT_TRUE(has(inside(rows), "\u2191\u2193 \u00b7 1/2 \u00b7 Enter \u00b7 Esc"));
}

}  // namespace
}  // namespace dovek_tui::workspace_trust
