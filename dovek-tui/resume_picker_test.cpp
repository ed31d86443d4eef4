/*
 * Runs the picker on generated sessions whose folder, title, id and age follow from their index,
 * so the expected counts can be worked out by hand. Filtering and movement are checked through the
 * accessors after each group of keys, and leaving through the returned outcome. Tests that page or
 * compare rows must render first, since drawing is what sets the page size.
 */
#include "dovek-tui/resume_picker.h"

#include <gtest/gtest.h>

#include "dovek-tui/overlay_testing.h"

namespace dovek_tui::resume_picker {
namespace {

using custom_terminal::input::KeyCode;
namespace mods = custom_terminal::input::mods;
using overlay_testing::ch;
using overlay_testing::key;
using overlay_testing::rows_of;
using std::chrono::seconds;

// A fixed moment, so the ages in the drawing do not depend on when the test runs.
const Clock::time_point kNow = Clock::time_point(seconds(1'800'000'000));

// Session i: every third one ran in /work/b, the rest in /work/a; a title but for every tenth.
std::vector<Entry> fixture(size_t n) {
  std::vector<Entry> out;
  for (size_t i = 0; i < n; ++i) {
    char id[40];
    // The remainder fits in eight hex digits and differs for each index used here, so the first
    // eight characters identify one session. The whole id is 36 characters and fits the buffer.
    std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-000000000000", i * 2654435761u % 0xffffffffu);
    out.push_back(
        Entry{.id = id,
              .cwd = i % 3 == 0 ? "/work/b" : "/work/a",
              .title = i % 10 == 0 ? std::nullopt : std::optional<std::string>("fix bug " + std::to_string(i)),
              .updated_at = kNow - seconds(i * 97)});
  }
  return out;
}

// Sends one key per byte, so it suits ASCII text only. It also checks that typing never closes the
// picker.
void type(PickerState& p, std::string_view s) {
  for (char c : s) EXPECT_EQ(p.handle_key(ch(static_cast<char32_t>(c))), Outcome(Continue{}));
}

TEST(ResumePicker, FiltersFiveHundredSessionsByTitleAndIdPrefix) {
  auto entries = fixture(500);
  const std::string id = entries[123].id;
  auto p = PickerState::open(entries, std::filesystem::path("/work/a"));
  EXPECT_FALSE(p.show_all());
  // Of the indices 0 to 499, 167 are multiples of 3 and ran in /work/b, which leaves 333.
  EXPECT_EQ(p.visible().size(), 333u);
  type(p, "BUG 12");  // folded: titles "fix bug 12", "fix bug 120".."129" that ran in /work/a
  size_t expected = 0;
  for (size_t i : p.visible()) {
    EXPECT_NE(entries[i].cwd, "/work/b");
    ++expected;
  }
  // Of the titles 121 to 129, those of 123, 126 and 129 belong to /work/b, as does 12, and session
  // 120 has no title.
  EXPECT_EQ(expected, 6u);  // 121, 122, 124, 125, 127, 128
  // Right shows all folders.
  p.handle_key(key(KeyCode::Right));
  EXPECT_TRUE(p.show_all());
  // Both folders now count: 12 and 121 to 129.
  EXPECT_EQ(p.visible().size(), 10u);
  // Six presses clear "BUG 12"; the seventh checks that an empty query stays empty.
  for (int i = 0; i < 6; ++i) p.handle_key(key(KeyCode::Backspace));
  p.handle_key(key(KeyCode::Backspace));
  EXPECT_EQ(p.query(), "");
  // An id prefix finds the session whose title does not hold it.
  type(p, id.substr(0, 8));
  // Session 123 ran in /work/b, so it is found only because the scope still shows all folders.
  ASSERT_EQ(p.visible().size(), 1u);
  EXPECT_EQ(p.handle_key(key(KeyCode::Enter)), Outcome(Resume{.id = id}));
}

TEST(ResumePicker, OpensOnAllWithoutAMatchingFolderAndLeftRightNeedACwd) {
  auto none = PickerState::open(fixture(5), std::nullopt);
  EXPECT_TRUE(none.show_all());
  none.handle_key(key(KeyCode::Left));
  EXPECT_TRUE(none.show_all());
  EXPECT_EQ(none.visible().size(), 5u);
  // A current folder is given, but no session ran there, so the list does not open empty.
  auto elsewhere = PickerState::open(fixture(5), std::filesystem::path("/elsewhere"));
  EXPECT_TRUE(elsewhere.show_all());
  EXPECT_EQ(elsewhere.visible().size(), 5u);
}

TEST(ResumePicker, KeysMoveWithinTheListAndLeave) {
  auto p = PickerState::open(fixture(30), std::nullopt);
  Buffer b(Rect{.x = 0, .y = 0, .width = 60, .height = 18});  // a page of 10
  // Without this drawing the page would count as one row, and PageDown would go to row 1.
  p.render(b.area(), b);
  struct Step {
    custom_terminal::input::Key key;
    size_t selected, top;
  };
  // The steps build on each other. PageDown goes from 0 to 10 and scrolls just enough to show it,
  // so top is 10 - 10 + 1 = 1; End on 30 sessions gives 29 and 20.
  const std::vector<Step> steps = {{key(KeyCode::Up), 0, 0},       {key(KeyCode::PageDown), 10, 1},
                                   {key(KeyCode::Down), 11, 2},    {key(KeyCode::End), 29, 20},
                                   {key(KeyCode::PageUp), 19, 19}, {key(KeyCode::Home), 0, 0}};
  for (const auto& s : steps) {
    EXPECT_EQ(p.handle_key(s.key), Outcome(Continue{}));
    EXPECT_EQ(p.selected(), s.selected);
    EXPECT_EQ(p.top(), s.top);
  }
  EXPECT_EQ(p.handle_key(key(KeyCode::Esc)), Outcome(Exit{}));
  EXPECT_EQ(p.handle_key(ch(U'c', mods::kCtrl)), Outcome(Exit{}));
  auto empty = PickerState::open({}, std::nullopt);
  EXPECT_EQ(empty.handle_key(key(KeyCode::Enter)), Outcome(Continue{}));
}

TEST(ResumePicker, Ages) {
  // Both sides of each change of unit, and a time 30 s in the future.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {-30, "<1m ago"}, {59, "<1m ago"},    {60, "1m ago"},    {3599, "59m ago"},
      {3600, "1h ago"}, {86399, "23h ago"}, {86400, "1d ago"}, {10 * 86400 + 5, "10d ago"}};
  for (const auto& [ago, text] : cases) EXPECT_EQ(age_text(kNow - seconds(ago), kNow), text) << ago;
}

TEST(ResumePicker, Drawing) {
  auto entries = fixture(3);
  auto p = PickerState::open(entries, std::nullopt, kNow);
  Buffer b(Rect{.x = 0, .y = 0, .width = 60, .height = 12});
  p.render(b.area(), b);
  const auto rows = rows_of(b);
  EXPECT_EQ(rows[0], " Resume a previous session");
  EXPECT_EQ(rows[2], " Filter: [Cwd] [All]  Type to search");
  // Session 0 has no title, so the start of its id stands in; session 1 is 97 s old, hence "1m
  // ago".
  EXPECT_EQ(rows[4], "  \u2192 <1m ago (session " + entries[0].id.substr(0, 8) + ")");
  EXPECT_EQ(rows[5], "    1m ago  fix bug 1");
  // The rule is the fourth row from the bottom: 12 - 4 = 8.
  EXPECT_TRUE(rows[8].ends_with(" 1 / 3")) << rows[8];
  EXPECT_EQ(rows[9], " enter resume   esc exit   ctrl+c exit   \u2190/\u2192 filter");
  type(p, "zzz");
  Buffer c(Rect{.x = 0, .y = 0, .width = 50, .height = 12});
  p.render(c.area(), c);
  EXPECT_EQ(rows_of(c)[4], "  No sessions match the current filter.");
  EXPECT_TRUE(rows_of(c)[8].ends_with(" 0 / 0"));
  // No sessions at all reads differently from a filter that matches none.
  auto none = PickerState::open({}, std::nullopt, kNow);
  Buffer d(Rect{.x = 0, .y = 0, .width = 50, .height = 12});
  none.render(d.area(), d);
  EXPECT_EQ(rows_of(d)[4], "  No saved sessions yet.");
}

}  // namespace
}  // namespace dovek_tui::resume_picker
