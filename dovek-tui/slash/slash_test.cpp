/*
 * Checks the path from typed text to drawn popup: parsing, the entries a prefix offers, the token
 * under the cursor, and the cells that rendering leaves in a buffer. The cases share one small
 * skill list and name commands of the chat's table, so that table has to be in place when they
 * run. Drawing is compared as text, one string per buffer row, without regard to colour.
 */
#include "dovek-tui/slash/slash.h"

#include <gtest/gtest.h>

#include "dovek-tui/slash/popup.h"
#include "dovek-tui/slash/prompt.h"
#include "dovek-tui/slash_inline.h"
#include "dovek-tui/text/width.h"

namespace dovek_tui::slash {

namespace {

using namespace dovek_tui::slash;
using dovek_tui::custom_terminal::buffer::Buffer;
using dovek_tui::custom_terminal::buffer::Rect;
using Kind = SlashCommand::Kind;

// One entry for each rule: "deploy" is a custom command, "model" has the name of a built-in and
// must stay hidden, "summarize" is a plain skill whose first sentence ends in "!", and
// "code-review_fast" has both separators.
const std::vector<SlashSkill> kSkills = {
    {"deploy", "Ship it. Then more.", true},
    {"model", "shadow", false},
    {"summarize", "Sum up! Details", false},
    {"code-review_fast", "Review quickly.", false},
};

// Covers trimming, the payload kinds, exact case, and text whose slash is not at its start.
// "/visualize a chart" drops its argument because that command carries its own name as payload;
// "/r" and "/reset" are other names for resume and clear.
TEST(SlashParse, Table) {
  struct Case {
    std::string_view text;
    std::optional<SlashCommand> want;
  } cases[] = {
      {"  /model  gpt-5 high  ", SlashCommand{Kind::Model, "gpt-5"}},
      {"/model", SlashCommand{Kind::Model, ""}},
      {"/goal ship  it well", SlashCommand{Kind::Goal, "ship  it well"}},
      {"/ quit", SlashCommand{Kind::Quit}},
      {"/Quit", SlashCommand{Kind::Unknown, "Quit"}},
      {"/", SlashCommand{Kind::Unknown, ""}},
      {"fix /model", std::nullopt},
      {"", std::nullopt},
      {"/visualize a chart", SlashCommand{Kind::Skill, "visualize"}},
      {"/r", SlashCommand{Kind::Resume}},
      {"/reset", SlashCommand{Kind::Clear}},
      {"/rename my session", SlashCommand{Kind::Rename, "my session"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SlashCommand::parse(c.text), c.want) << c.text;
}

TEST(SlashParse, SkillsAndCustomCommands) {
  // The trailing space stays in the text, since the typed line is stored untrimmed.
  EXPECT_EQ(SlashCommand::parse_with_skills("/deploy prod now ", kSkills),
            (SlashCommand{Kind::CustomCommand, "deploy", "/deploy prod now "}));
  EXPECT_EQ(SlashCommand::parse_with_skills("/summarize", kSkills), (SlashCommand{Kind::Skill, "summarize"}));
  // The built-in model wins over the skill of the same name.
  EXPECT_EQ(SlashCommand::parse_with_skills("/model x", kSkills), (SlashCommand{Kind::Model, "x"}));
  EXPECT_EQ(SlashCommand::parse_with_skills("/nope", kSkills), (SlashCommand{Kind::Unknown, "nope"}));
  for (auto name : {"visualize", "q", "exit", "reset", "r"}) EXPECT_TRUE(is_builtin_command_name(name)) << name;
  // White space rules a name out, even though parse would accept text with an argument.
  EXPECT_FALSE(is_builtin_command_name("mod el"));
  EXPECT_FALSE(is_builtin_command_name("deploy"));
}

std::vector<std::string> labels(const std::vector<prompt::SlashPopupEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.command_label());
  return out;
}

TEST(SlashEntries, PrefixesInlineTokensAndKnownPrefix) {
  using V = std::vector<std::string>;
  EXPECT_EQ(builtin_commands().size(), 36u);
  EXPECT_EQ(visible_entries("").size(), 36u);
  std::vector<std::string> m;
  // Rows keep the table's order, which is not alphabetical.
  for (const auto* b : visible_entries("/m")) m.emplace_back(b->name);
  EXPECT_EQ(m, (V{"/model", "/mcp", "/memory", "/megaplan", "/megareview"}));
  // Skills follow the built-ins instead of being sorted in among them.
  EXPECT_EQ(labels(visible_entries_with_skills("/s", kSkills)),
            (V{"/status", "/skills", "/stop", "/statusline", "/summarize"}));
  EXPECT_EQ(labels(visible_entries_with_skills("/de", kSkills)), (V{"/deploy"}));
  namespace si = dovek_tui::slash_inline;
  EXPECT_EQ(labels(si::visible_entries_at_cursor("fix /sum", 8, kSkills)), (V{"/summarize"}));
  // Inside the text just skills are offered, and the one that fits "/mo" is left out for its
  // built-in name.
  EXPECT_TRUE(si::visible_entries_at_cursor("fix /mo", 7, kSkills).empty());
  // Empty text lists all 36 built-ins and three of the four entries of kSkills; "model" is
  // shadowed.
  EXPECT_EQ(si::visible_entries_at_cursor("", 0, kSkills).size(), 36u + 3u);
  EXPECT_TRUE(si::visible_entries_at_cursor("words", 5, kSkills).empty());
  // The token spans bytes 2 to 5, "/mo", with the cursor at its end. In the next case the cursor
  // is inside the token, and the end still reaches the whole "/model".
  EXPECT_EQ(si::slash_token_at_cursor("a /mo b", 5), (si::SlashToken{2, 5, 5}));
  EXPECT_EQ(si::slash_token_at_cursor("/model x", 3), (si::SlashToken{0, 6, 3}));
  // Going back from the cursor finds no white space before the "a", so the word does not begin
  // with "/".
  EXPECT_FALSE(si::slash_token_at_cursor("a/mo", 4));
  std::vector<si::InlineEntry> inline_entries = {{"visualize", "v"}, {"model", "m"}, {"vim", "x", true}};
  // "visualize" stays although it is a built-in name, "model" does not match the token, and "vim"
  // matches but is hidden.
  EXPECT_EQ(si::entries_for_token(inline_entries, "/vi", 0, 3), (std::vector<si::InlineMatch>{{"visualize", "v"}}));
  // The prefix "/mod" is enough to be known. Text without a slash reports the length of its first
  // line, so "hello\n/model" gives 5.
  EXPECT_EQ(known_command_prefix_len_with_skills("/mod rest", kSkills), (std::pair<bool, size_t>{true, 4}));
  EXPECT_EQ(known_command_prefix_len_with_skills("/zzz rest", kSkills), (std::pair<bool, size_t>{false, 4}));
  EXPECT_EQ(known_command_prefix_len_with_skills("hello\n/model", kSkills), (std::pair<bool, size_t>{false, 5}));
  EXPECT_EQ(known_command_prefix_len_with_skills("", kSkills), (std::pair<bool, size_t>{false, 0}));
}

// Expects a buffer whose area begins at 0,0, as cells are read by plain counters. Trailing spaces
// are dropped so that expected rows need no padding.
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

// A skill is labelled by its name as written, each "-" and "_" shown as a space of its own.
TEST(SlashPopup, ASkillIsLabelledByItsNameWithItsSeparatorsAsSpaces) {
  struct Case {
    const char* name;
    const char* label;
  } cases[] = {{"fix-tests_now", "fix tests now"}, {"a--b", "a  b"}, {"_lead", " lead"}, {"Deploy", "Deploy"}};
  for (const auto& c : cases)
    EXPECT_EQ(popup::entry_label({.kind = prompt::SlashPopupEntry::Kind::Skill, .name = c.name}), c.label) << c.name;
}

TEST(SlashPopup, RowsTagsAndFooter) {
  auto entries = visible_entries_with_skills("/d", kSkills);
  // No built-in begins with "/code", so the first entry is the skill.
  entries.push_back(visible_entries_with_skills("/code", kSkills)[0]);
  EXPECT_EQ(popup::entry_label(entries.back()), "code review fast");
  popup::SlashPopup p{.selected = 1};
  Rect area{0, 0, 50, 5};
  Buffer buf(area);
  p.render(area, buf, entries);
  // Columns: marker 0, label 2 (16 wide), tag 20 (9 wide), description 31.
  auto row = [](std::vector<std::pair<size_t, std::string>> parts) {
    // Parts must come in column order without overlap; at - col is unsigned and would wrap.
    std::string out;
    size_t col = 0;
    for (auto& [at, text] : parts) {
      out += std::string(at - col, ' ') + text;
      col = at + dovek_tui::text::display_width(text);
    }
    return out;
  };
  EXPECT_EQ(rows(buf), (std::vector<std::string>{
                           row({{0, "  /diff"}, {31, "show git diff (inc…"}}),
                           row({{0, "→ /deploy"}, {20, "[Command]"}, {31, "Ship it."}}),
                           row({{0, "  code review fast"}, {20, "[Skill]"}, {31, "Review quickly."}}),
                           "",
                           "  Enter select · Tab complete · Esc close",
                       }));
  // Two rows leave no room for entries: the upper stays empty and the lower holds the footer.
  Buffer two(Rect{0, 0, 50, 2});
  p.render(two.area(), two, entries);
  EXPECT_EQ(rows(two), (std::vector<std::string>{"", "  Enter select · Tab complete · Esc close"}));
  struct Cut {
    std::string text;
    size_t width;
    std::string shown;
  } cuts[] = {
      {"abcdef", 4, "abc…"},
      {"abcdef", 6, "abcdef"},
      {"abc", 0, ""},
      {"ab\u4f60", 3, "ab…"},             // a double-width character past the limit is left out
      {"a\tb\u0085c", 3, "a\tb\u0085c"},  // control characters take no column
      {"a\tbcd", 3, "a\tb…"},
  };
  for (const auto& c : cuts) EXPECT_EQ(popup::truncate_to_width(c.text, c.width), c.shown) << c.text;
}

TEST(SlashPopup, ScrollsToTheSelection) {
  std::vector<prompt::SlashPopupEntry> entries;
  for (int i = 0; i < 40; ++i)
    entries.push_back({.kind = prompt::SlashPopupEntry::Kind::Command, .name = "c" + std::to_string(i)});
  popup::SlashPopup p{.selected = 30};
  Buffer buf(Rect{0, 0, 40, 12});
  p.render(buf.area(), buf, entries);
  // Twelve rows less two show ten entries. With entry 30 selected the window starts at 30 + 1 - 10
  // = 21, so c21 is on the first row and c30 on the tenth.
  EXPECT_EQ(rows(buf)[9].rfind("→ /c30 ", 0), 0u) << rows(buf)[9];
  EXPECT_EQ(rows(buf)[0].rfind("  /c21 ", 0), 0u) << rows(buf)[0];
}

}  // namespace

}  // namespace dovek_tui::slash
