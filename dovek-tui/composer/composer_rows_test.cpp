/*
 * Renders the composer box into small buffers and checks the resulting cells, symbols mostly
 * through row() and colours and modifiers directly. In panes wider than one column the prompt
 * stands in column 1 and the text starts in column 3. The expected colours are those of the dark
 * theme, so the tests need it to be active.
 */
#include "dovek-tui/composer/composer_rows.h"

#include <gtest/gtest.h>

namespace dovek_tui::composer {

namespace {

using namespace dovek_tui::composer::composer_rows;
using namespace dovek_tui::custom_terminal::buffer;

// Trailing blanks are trimmed so expectations need no padding to the buffer's width; leading ones
// stay, which keeps the left margin under test.
std::string row(const Buffer& b, uint16_t y) {
  std::string s;
  for (uint16_t x = 0; x < b.area().width; ++x) s += b.at(x, y).symbol;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

const Color kBox = Rgb{20, 22, 24};
const Color kAccent = Rgb{101, 173, 219};

TEST(ComposerBox, Table) {
  struct Case {
    std::string_view text;
    bool placeholder, shell;
    size_t scroll;
    std::string_view first_row;
  } cases[] = {
      {"", true, false, 0, " → Dovek anything"},
      {"!ls", false, true, 0, " ! ls"},
      {"! ls", false, true, 0, " ! ls"},
      {"later row", false, false, 3, "   later row"},
  };
  for (const auto& c : cases) {
    Buffer b(Rect{0, 0, 24, 4});
    render_composer(b, b.area(),
                    ComposerRows{.text = c.text,
                                 .rows = {{0, c.text.size()}},
                                 .scroll_offset = c.scroll,
                                 .placeholder = c.placeholder,
                                 .shell_mode = c.shell});
    EXPECT_EQ(row(b, 1), c.first_row) << c.text;
    EXPECT_EQ(row(b, 0), "");
    EXPECT_EQ(b.at(0, 2).bg, kBox);  // three rows shaded: one text row and the two margins
    EXPECT_NE(b.at(0, 3).bg, kBox);
    if (c.placeholder) {
      EXPECT_TRUE(b.at(3, 1).modifiers & modifier::kDim);
    }
    if (c.shell) {
      EXPECT_EQ(b.at(1, 1).fg, (Color{Rgb{215, 153, 84}}));
    }
  }
}

TEST(ComposerBox, AccentsForCommandsSkillsAndHighlights) {
  std::vector<dovek_tui::slash::SlashSkill> skills = {{"visualize", "", false}};
  std::string_view text = "/model then /visualize";
  Buffer b(Rect{0, 0, 30, 3});
  // Byte n of the text lands in column 3 + n: "/model" fills columns 3 to 8, "then" starts at 10
  // and the mention at byte 12 starts at 15.
  render_composer(
      b, b.area(),
      ComposerRows{.text = text, .rows = {{0, text.size()}}, .skills = skills, .skill_mentions = {{12, 22}}});
  EXPECT_EQ(row(b, 1), " → /model then /visualize");
  EXPECT_EQ(b.at(3, 1).fg, kAccent);  // "/model"
  EXPECT_EQ(b.at(8, 1).fg, kAccent);
  EXPECT_NE(b.at(10, 1).fg, kAccent);  // "then"
  EXPECT_EQ(b.at(15, 1).fg, kAccent);  // "/visualize"
  Buffer s(Rect{0, 0, 30, 3});
  // A suggested row is left dim even when it begins with a known command, since drawing skips the
  // accent step for it.
  render_composer(s, s.area(), ComposerRows{.text = "/model", .rows = {{0, 6}}, .suggestion = true});
  EXPECT_NE(s.at(3, 1).fg, kAccent);
  EXPECT_TRUE(s.at(3, 1).modifiers & modifier::kDim);
  // With one column the prompt moves to column 0 and no width remains for the text.
  Buffer one(Rect{0, 0, 1, 3});
  render_composer(one, one.area(), ComposerRows{.text = "x", .rows = {{0, 1}}});
  EXPECT_EQ(one.at(0, 1).symbol, "→");
}

}  // namespace

}  // namespace dovek_tui::composer
