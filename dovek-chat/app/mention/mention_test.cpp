/*
 * Exercises the "@" mention feature from the typed token to the drawn popup. The trigger tests
 * find the token at the cursor, the search tests walk real temporary directories and rank fixed
 * listings, and the popup tests render into small buffers and compare the rows as text. Expected
 * widths, offsets and scroll positions are exact, so a change in layout or ordering shows up here.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "dovek-chat/app/mention/popup.h"
#include "dovek-chat/app/mention/search.h"
#include "dovek-tui/mention/trigger.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::mention {

namespace {

using namespace dovek_tui::mention;
using namespace dovek_chat::app::mention;
using dovek_tui::custom_terminal::buffer::Buffer;
using dovek_tui::custom_terminal::buffer::Rect;

// Cursor and token bounds are byte offsets: in "x\t@é" the "é" takes two bytes, so the token runs
// from 2 to 5. An "@" inside a word, a cursor after a space, before the "@", within a character or
// past the end of the text all give no token.
TEST(MentionTrigger, TokenAtTheCursor) {
  struct Case {
    std::string_view text;
    size_t cursor;
    std::optional<trigger::MentionToken> token;
  } cases[] = {
      {"fix @", 5, trigger::MentionToken{"", 4, 5}},
      {"@src/ma", 7, trigger::MentionToken{"src/ma", 0, 7}},
      {"a@b", 3, std::nullopt},
      {"@src more", 9, std::nullopt},
      {"x\t@é", 5, trigger::MentionToken{"é", 2, 5}},
      {"@é", 2, std::nullopt},  // inside a character
      {"plain", 5, std::nullopt},
      {"@", 0, std::nullopt},
      {"@", 9, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(trigger::current_mention_token(c.text, c.cursor), c.token) << c.text;
}

void touch(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// The tree holds one example of each rule: .git is left out while .github stays, build/ falls to
// .gitignore, and the dangling link and the pipe are dropped. The link to src is listed as a
// directory, but nothing beneath it appears, so its files are not found twice.
TEST(MentionSearch, WalkSkipsGitAndIgnoredAndKeepsLinkedDirsOnce) {
  dovek_testing::TempDir dir;
  auto root = dir.path() / "ws";
  touch(root / ".git" / "HEAD");
  touch(root / ".github" / "ci.yml");
  touch(root / "src" / "main.cpp");
  touch(root / "build" / "out.o");
  touch(root / ".hidden");
  std::ofstream(root / ".gitignore") << "build/\n";
  std::filesystem::create_directory_symlink(root / "src", root / "link");
  std::filesystem::create_symlink(root / "missing", root / "dangling");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  auto entries = search::walk_workspace(root);
  std::vector<search::Entry> want = {
      {".github", true}, {".github/ci.yml", false}, {".gitignore", false}, {".hidden", false}, {"link", true},
      {"src", true},     {"src/main.cpp", false}};
  // Sorted first because the order in which the walk reports entries is not part of this check.
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path < b.path; });
  EXPECT_EQ(entries, want);
}

// Thirty directories of 1,000 files make 30,030 entries, more than the cap, so the result must be
// exactly the cap.
TEST(MentionSearch, WalkStopsAtTwentyThousand) {
  dovek_testing::TempDir dir;
  for (int d = 0; d < 30; ++d) {
    auto sub = dir.path() / ("d" + std::to_string(d));
    std::filesystem::create_directories(sub);
    for (int f = 0; f < 1000; ++f) std::ofstream(sub / std::to_string(f));
  }
  EXPECT_EQ(search::walk_workspace(dir.path()).size(), search::kMaxEntries);
}

TEST(MentionSearch, FilterRanksAndTies) {
  std::vector<search::Entry> entries = {
      {"docs/readme.md", false}, {"ab/main.rs", false}, {"a/main.rs", false}, {"src", true}, {"notes.txt", false}};
  auto paths = [](const std::vector<search::Match>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.path);
    return out;
  };
  using V = std::vector<std::string>;
  // An empty query keeps the listing's order and takes its first two entries.
  EXPECT_EQ(paths(search::filter("", entries, 2)), (V{"docs/readme.md", "ab/main.rs"}));
  // "a/main.rs" must come before "ab/main.rs" although it is listed later: the shorter path goes
  // first. The next check repeats this in capitals with a limit of one, so case must not matter
  // and the cut must come after the ordering.
  EXPECT_EQ(paths(search::filter("mainrs", entries, 10)), (V{"a/main.rs", "ab/main.rs"}));
  EXPECT_EQ(paths(search::filter("MAINRS", entries, 1)), (V{"a/main.rs"}));
  EXPECT_EQ(paths(search::filter("readmemd", entries, 10)), (V{"docs/readme.md"}));
  EXPECT_EQ(paths(search::filter("zzz", entries, 10)), V{});
  // A query of blanks alone matches every entry, while a limit of zero gives nothing.
  EXPECT_EQ(search::filter("   ", entries, 10).size(), entries.size());
  EXPECT_TRUE(search::filter("a", entries, 0).empty());
}

// Trailing blanks are stripped from each row, so expected strings need no padding up to the
// buffer's width.
std::vector<std::string> rows(const Buffer& buf) {
  std::vector<std::string> out;
  for (uint16_t y = 0; y < buf.area().height; ++y) {
    std::string line;
    for (uint16_t x = 0; x < buf.area().width; ++x) line += buf.at(x, y).symbol;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// The note of an empty popup is fitted to a narrow area: cut with an ellipsis, not clipped.
TEST(MentionPopup, EmptyNoteIsFittedToTheWidth) {
  struct Case {
    bool searching;
    uint16_t width;
    std::string want;
  } cases[] = {
      {true, 22, "  searching workspace…"},
      {true, 20, "  searching workspa…"},
      {false, 12, "  no matches"},
      {false, 8, "  no ma…"},
      {false, 1, "…"},
  };
  for (const auto& c : cases) {
    popup::MentionPopup p;
    // Delivering entries ends the searching state. "zz" does not match "src", which leaves the
    // other note to be drawn.
    if (!c.searching) p.set_entries({{"src", true}});
    p.set_query("zz");
    Rect area{0, 0, c.width, 1};
    Buffer b(area);
    p.render(area, b);
    EXPECT_EQ(rows(b)[0], c.want) << c.width;
  }
}

TEST(MentionPopup, SearchingNoMatchesAndRows) {
  popup::MentionPopup p;
  // At 20 columns a path has 11: 2 go to the marker, 4 to the kind and 3 to the gap. The long name
  // below is therefore cut to ten characters and an ellipsis.
  Rect area{0, 0, 20, 3}, wide{0, 0, 24, 1};
  Buffer b1(wide);
  p.set_query("x");
  p.render(wide, b1);
  EXPECT_EQ(rows(b1)[0], "  searching workspace…");
  p.set_entries({{"src", true}, {"src/a_very_long_file_name.rs", false}, {"b.txt", false}});
  p.set_query("zz");
  Buffer b2(area);
  p.render(area, b2);
  EXPECT_EQ(rows(b2)[0], "  no matches");
  p.set_query("");
  p.select_next();
  Buffer b3(area);
  p.render(area, b3);
  EXPECT_EQ(rows(b3),
            (std::vector<std::string>{"  src           Dir", "→ src/a_very…   File", "  b.txt         File"}));
  // From row 1 the first step reaches row 0 and the second wraps to the last entry, 2.
  p.select_previous();
  p.select_previous();
  EXPECT_EQ(p.selected(), 2u);
}

TEST(MentionPopup, ScrollKeepsTheSelectionInNineRows) {
  popup::MentionPopup p;
  std::vector<search::Entry> entries;
  for (int i = 0; i < 12; ++i) entries.push_back({"f" + std::to_string(i), false});
  p.set_entries(entries);
  // Nine steps select entry 9. Nine rows ending there start at 9 + 1 - 9 = 1.
  for (int i = 0; i < 9; ++i) p.select_next();
  EXPECT_EQ(p.selected(), 9u);
  EXPECT_EQ(p.scroll(), 1u);
  // Nine steps return to entry 0 and the tenth wraps to 11, so the window moves to its last
  // position, 11 + 1 - 9 = 3.
  for (int i = 0; i < 10; ++i) p.select_previous();
  EXPECT_EQ(p.selected(), 11u);
  EXPECT_EQ(p.scroll(), 3u);
}

}  // namespace

}  // namespace dovek_chat::app::mention
