/*
 * Checks the styles of diff lines, the cutting of a text into lines, and what a key does to the
 * scroll position and the closing of the view. Line colours depend on a theme set outside the
 * viewer, so the style test sets one, changes it midway and lifts it at the end. The key test
 * builds a new viewer for each case and sends it a single key, so its cases do not affect one
 * another.
 */
#include "dovek-tui/diff_viewer.h"

#include <gtest/gtest.h>

#include "dovek-tui/theme.h"

namespace dovek_tui {

namespace {

using dovek_tui::custom_terminal::buffer::Color;
using dovek_tui::custom_terminal::buffer::Indexed;
using dovek_tui::custom_terminal::buffer::Named;
using dovek_tui::custom_terminal::buffer::Style;
using dovek_tui::custom_terminal::input::Key;
using dovek_tui::custom_terminal::input::KeyCode;
using dovek_tui::diff_viewer::DiffViewer;
namespace modifier = dovek_tui::custom_terminal::buffer::modifier;
namespace mods = dovek_tui::custom_terminal::input::mods;

TEST(DiffViewer, LineStylesTable) {
  // The backgrounds of added and removed lines come from the theme's palette, so the indexes
  // expected below hold only with this theme set.
  dovek_tui::theme::set_override(dovek_tui::theme::Theme::Dark);
  const Style removed{.bg = Color{Indexed{52}}}, added{.bg = Color{Indexed{22}}}, dim{.add = modifier::kDim};
  const Style hunk{.fg = Color{Named::Cyan}, .add = modifier::kBold};
  // Near misses sit beside the matches: "---" and "diff --git" lack the blank that their headers
  // need and stay plain, while "--x" is a removed line because it has only two dashes.
  struct Case {
    const char* line;
    Style style;
  } cases[] = {
      {"diff --git a/x b/x", dim},
      {"index 1234..5678 100644", dim},
      {"--- a/file", dim},
      {"+++ b/file", dim},
      {"---", {}},
      {"+++", {}},
      {"-", removed},
      {"+", added},
      {"-x", removed},
      {"--x", removed},
      {"++x", added},
      {"@@ -1,2 +1,3 @@", hunk},
      {"@@", hunk},
      {" ", {}},
      {"new file mode 100644", dim},
      {"rename to b", dim},
      {"diff --git", {}},
      {" context", {}},
  };
  for (const auto& c : cases) {
    auto l = dovek_tui::diff_viewer::diff_line(c.line);
    ASSERT_EQ(l.spans.size(), 1u) << c.line;
    EXPECT_EQ(l.spans[0].style, c.style) << c.line;
  }
  // Other colours after the switch show that the palette is read on each call and not kept from
  // the first one.
  dovek_tui::theme::set_override(dovek_tui::theme::Theme::Light);
  EXPECT_EQ(dovek_tui::diff_viewer::diff_line("-a").spans[0].style.bg, Color{Indexed{224}});
  EXPECT_EQ(dovek_tui::diff_viewer::diff_line("+a").spans[0].style.bg, Color{Indexed{194}});
  // Lifts the override so that tests run later in the same process do not inherit it.
  dovek_tui::theme::set_override(std::nullopt);

  // The carriage return before the first line feed becomes the blank in "-a ", and the final line
  // feed adds no third line.
  auto lines = dovek_tui::diff_viewer::render_diff_text("-a\r\n+b\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].spans[0].text, "-a ");

  // Only the carriage return is replaced: tabs and other characters keep their place in the text.
  for (std::string_view l : {"+\tindented", " a\tb\r", "-x\x1b[0m"}) {
    std::string want(l);
    // The only carriage return in these inputs is the last byte, so changing that one byte gives
    // the expected text.
    if (want.ends_with('\r')) want.back() = ' ';
    EXPECT_EQ(dovek_tui::diff_viewer::diff_line(l).spans[0].text, want);
  }
}

Key ch(char32_t c, uint8_t m = 0) { return Key{.code = KeyCode::Char, .ch = c, .modifiers = m}; }
Key code(KeyCode k) { return Key{.code = k}; }

TEST(DiffViewer, KeysTable) {
  // With 100 lines and 10 rows the last offset is 90, so "f" from 85 stops there. A height of 0
  // still pages by one line, from 20 to 21. Ten lines in 20 rows leave nothing to scroll. Plain
  // "u" and "d" do nothing, as they need Ctrl.
  struct Case {
    size_t lines;
    uint16_t height;
    size_t from;
    Key key;
    size_t to;
    bool closes;
  } cases[] = {
      {100, 10, 5, code(KeyCode::Up), 4, false},
      {100, 10, 0, ch('k'), 0, false},
      {100, 10, 89, code(KeyCode::Down), 90, false},
      {100, 10, 90, ch('j'), 90, false},
      {100, 10, 5, code(KeyCode::PageUp), 0, false},
      {100, 10, 15, ch('b'), 5, false},
      {100, 10, 0, code(KeyCode::PageDown), 10, false},
      {100, 10, 0, ch(' '), 10, false},
      {100, 10, 85, ch('f'), 90, false},
      {100, 10, 20, ch('u', mods::kCtrl), 15, false},
      {100, 10, 20, ch('d', mods::kCtrl), 25, false},
      {100, 10, 20, ch('u'), 20, false},
      {100, 10, 20, ch('d'), 20, false},
      {100, 10, 20, code(KeyCode::Home), 0, false},
      {100, 10, 20, ch('g'), 0, false},
      {100, 10, 20, code(KeyCode::End), 90, false},
      {100, 10, 20, ch('G'), 90, false},
      {100, 1, 20, ch('d', mods::kCtrl), 20, false},
      {100, 1, 20, code(KeyCode::PageDown), 21, false},
      {100, 0, 20, code(KeyCode::PageDown), 21, false},
      {10, 20, 0, ch('G'), 0, false},
      {10, 20, 0, code(KeyCode::PageDown), 0, false},
      {10, 20, 0, ch('j'), 0, false},
      {100, 10, 3, code(KeyCode::Esc), 3, true},
      {100, 10, 3, ch('q'), 3, true},
      {100, 10, 3, ch('q', mods::kAlt), 3, true},
      {100, 10, 3, ch('Q'), 3, false},
      {100, 10, 3, ch('c', mods::kCtrl), 3, true},
      {100, 10, 3, ch('C', mods::kCtrl), 3, true},
      {100, 10, 3, ch('c'), 3, false},
      {100, 10, 3, code(KeyCode::Tab), 3, false},
  };
  for (const auto& c : cases) {
    // The lines are empty because scrolling depends on their number alone.
    DiffViewer v{
        .lines = std::vector<dovek_tui::custom_terminal::buffer::Line>(c.lines), .scroll = c.from, .height = c.height};
    EXPECT_EQ(v.handle_key(c.key), c.closes) << c.lines << " " << c.height << " " << c.from;
    // Checked for the closing keys too, which must leave the offset as it was.
    EXPECT_EQ(v.scroll, c.to) << c.lines << " " << c.height << " " << c.from << " key " << int(c.key.code) << " "
                              << char(c.key.ch);
  }
}

}  // namespace

}  // namespace dovek_tui
