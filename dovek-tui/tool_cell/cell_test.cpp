/*
 * Renders tool cells from small JSON arguments and output lists, then compares the text of the
 * resulting lines with the expected transcript. Text comparisons flatten spans through two helpers
 * that discard style, so colours and backgrounds are asserted separately, on single spans or
 * lines. Labels, cell choice and browser headers are driven by tables in which a new case is one
 * more row. The tests share no state and can run in any order.
 */
#include "dovek-tui/tool_cell/cell.h"

#include <gtest/gtest.h>

#include "dovek-tui/tool_cell/browser.h"
#include "dovek-tui/tool_cell/line_kind.h"
#include "dovek-tui/tool_cell/shell_command.h"

namespace dovek_tui::tool_cell {

namespace {

using dovek_formats::json::Value;
using dovek_tui::custom_terminal::buffer::Color;
using dovek_tui::custom_terminal::buffer::Indexed;
using dovek_tui::custom_terminal::buffer::Line;
using dovek_tui::custom_terminal::buffer::Named;
namespace tc = dovek_tui::tool_cell;

// The text must be valid JSON, because the parse result is dereferenced without a check.
Value json(std::string_view text) { return *dovek_formats::json::parse(text); }

// Style is lost here, so a comparison through this helper says nothing about colour or about where
// one span ends and the next begins.
std::string text_of(const Line& l) {
  std::string s;
  for (const auto& sp : l.spans) s += sp.text;
  return s;
}

std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> r;
  for (const auto& l : lines) r.push_back(text_of(l));
  return r;
}

// An MCP name needs both a server and a tool part to get the "Server: Tool" form; "mcp__x" has
// only one and is humanized like an unknown name. Names made only of separators, or empty, fall
// back to "Tool".
TEST(ToolCellLabels, NamesOfTools) {
  struct Case {
    std::string_view name, label;
  } cases[] = {
      {"mcp__github__create_issue", "Github: Create issue"},
      {"mcp__x", "Mcp x"},
      {"", "Tool"},
      {"__", "Tool"},
      {"list_mcp-resources", "List mcp resources"},
      {"web_fetch", "Fetch web page"},
      {"request_user_input", "Request input"},
      {"--a__b--", "A b"},
  };
  for (const auto& c : cases) EXPECT_EQ(tc::surface_label(c.name), c.label) << c.name;
}

// Surface 3 and above wins over the name, so even "read_file" becomes a Computer cell. A
// read-shaped call that succeeds shrinks to its child line and drops its output, while a failed
// one gets a red header followed by the output. "tool_call" is unwrapped to the name and arguments
// inside it. In a command, "\r\n" and a lone "\r" both split lines, so "a\r\nb\rc" gives three,
// and a trailing newline adds none.
TEST(ToolCell, ChoosesTheCellByNameAndSurface) {
  struct Case {
    tc::ToolSurface surface;
    std::string_view name, args;
    std::vector<std::string> output;
    bool ok;
    std::vector<std::string> lines;
  } cases[] = {
      {3, "read_file", "{}", {"x"}, true, {"• Computer", "  └ x"}},
      {7, "anything", "{}", {}, false, {"✘ Failed: Computer"}},
      {1, "shell", "[1]", {}, true, {"• Ran <unknown>"}},
      {0, "shell", R"({"command":"a\r\nb\rc"})", {"o"}, false, {"✘ Shell tool failed: a", "  │ b", "  │ c", "  └ o"}},
      {1, "shell", R"({"command":"ls\n"})", {}, true, {"• Ran ls"}},
      {1, "shell", R"({"command":""})", {}, true, {"• Ran "}},
      {1, "list_dir", "{}", {"a", "b"}, true, {"  └ List ."}},
      {1, "grep", R"({"pattern":"x","path":"."})", {}, true, {"  └ Search \"x\""}},
      {1, "grep", R"({"pattern":"x","path":"src"})", {}, false, {"✘ Search \"x\" in src"}},
      {1, "find", R"({"glob":"*.rs"})", {}, true, {"  └ Find *.rs"}},
      {1, "find", R"({"path":"src"})", {}, true, {"  └ Find files in src"}},
      {1, "find", R"({"pattern":"p","glob":"*.h"})", {}, true, {"  └ Find \"p\" (*.h)"}},
      {1, "read_file", R"({"path":"a.txt"})", {"1", "2"}, false, {"✘ Read a.txt", "  └ 1", "    2"}},
      {1, "view_image", R"({"path":""})", {}, false, {"✘ View <unknown>"}},
      {1, "tool_call", R"({"name":"apply_patch","arguments":{}})", {"nothing"}, true, {"• Apply patch (no changes)"}},
      {1, "apply_patch", "{}", {"err"}, false, {"✘ Failed to apply patch", "  └ err"}},
      {1, "web_fetch", "{}", {"page"}, true, {"• Fetch web page", "  └ page"}},
  };
  // The name and arguments are printed on failure because the rows have no label of their own.
  for (const auto& c : cases)
    EXPECT_EQ(texts(tc::render_tool_cell_for_surface(c.surface, c.name, json(c.args), c.output, c.ok)), c.lines)
        << c.name << " " << c.args;
}

// The failed read is not shortened: one header plus 500 output lines makes 501.
TEST(ToolCell, ReadOfManyLinesIsOneLineUnlessItFailed) {
  std::vector<std::string> output(500, "line");
  const Value args = json(R"({"path":"big.txt"})");
  EXPECT_EQ(tc::render_tool_cell_for_surface(1, "read_file", args, output, true).size(), 1u);
  const auto failed = tc::render_tool_cell_for_surface(1, "read_file", args, output, false);
  EXPECT_EQ(failed.size(), 501u);
  EXPECT_EQ(failed[0].spans[0].style.fg, Color{Named::Red});
}

// Ties the command renderer to the classifier, which recognises a header by its exact spans and
// styles. The output line is plain because it starts with the "└" prefix, not the "│" one.
TEST(ToolCell, CommandHeaderIsACommandLineKind) {
  const auto lines = tc::render_tool_cell_for_surface(1, "shell", json(R"({"command":"ls\npwd"})"), {"x"}, true);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(tc::line_kind(lines[0]), tc::ToolLineKind::CommandHeader);
  EXPECT_EQ(tc::line_kind(lines[1]), tc::ToolLineKind::CommandContinuation);
  EXPECT_EQ(tc::line_kind(lines[2]), tc::ToolLineKind::PlainLine);
}

// With one file the header carries its path and counts and the rows follow directly. With two, the
// header sums the counts, each file gets its own "└" line, and a file without counts adds nothing:
// (+2 -0) comes from new.txt alone.
TEST(ToolCell, PatchOfOneAndOfTwoFiles) {
  const std::vector<std::string> one{"M src/a.rs (+1 -1)\n 9 - old\n10 + new"};
  const auto a = tc::render_tool_cell_for_surface(1, "apply_patch", json("{}"), one, true);
  EXPECT_EQ(texts(a), (std::vector<std::string>{"• Edited src/a.rs (+1 -1)", "     9 - old", "    10 + new"}));
  // The added row's background sits on the line's style, not on a span, so the text comparison
  // above cannot see it.
  EXPECT_TRUE(a[2].style.bg.has_value());
  const std::vector<std::string> two{"A new.txt (+2 -0)\n1 + x", "D gone.txt"};
  EXPECT_EQ(texts(tc::render_tool_cell_for_surface(1, "apply_patch", json("{}"), two, true)),
            (std::vector<std::string>{"• Edited 2 files (+2 -0)", "  └ new.txt (+2 -0)", "    1 + x", "  └ gone.txt"}));
}

TEST(ToolCell, AnsweredInputCountsNonEmptyAnswersUpToTheQuestions) {
  const Value args = json(R"({"questions":[
    {"id":"a","header":"One","question":"First?","options":[{"label":"x","description":"d"},{"label":"y","description":"d"}]},
    {"id":"b","header":"Two","question":"Second?","options":[{"label":"x","description":"d"},{"label":"y","description":"d"}]},
    {"id":"c","header":"Three","question":"Third?","options":[{"label":"x","description":"d"},{"label":"y","description":"d"}]}]})");
  // Question "c" has no answer and "zz" matches no question, yet three non-empty answers are
  // present, so the header reads 3/3 while the last question still shows as unanswered.
  const std::vector<std::string> output{
      R"({"answers":{"a":{"answers":["yes"]},"b":{"answers":["p","q"]},"zz":{"answers":["stray"]}}})"};
  const auto lines = texts(tc::render_tool_cell_for_surface(1, "request_user_input", args, output, true));
  // One header plus a question line and an answer line for each of three questions makes seven.
  // The assertion stops the test before the indexing below could run past the end.
  ASSERT_EQ(lines.size(), 7u) << (lines.empty() ? "" : lines[0]);
  EXPECT_EQ(lines[0], "• Requested input (3/3 answered)");
  EXPECT_EQ(lines[3], "  └ Two: Second?");
  EXPECT_EQ(lines[4], "    answer: p; q");
  EXPECT_EQ(lines[6], "    answer: <unanswered>");
}

// Sizes are whole units of 1024 bytes, rounded down: 12800 is 12.5 and prints 12, and 1023 prints
// 0. The index shows only in the image label; other files use their name, or "Document" without
// one.
TEST(ToolCell, SmallRenderers) {
  EXPECT_EQ(text_of(tc::attachment_line(2, "image/png", std::nullopt, 12800)), "  • [Image #2] (image/png, 12 KB)");
  EXPECT_EQ(text_of(tc::attachment_line(1, "text/plain", "a\nb", 1023)), "  • a b (text/plain, 0 KB)");
  EXPECT_EQ(text_of(tc::attachment_line(1, "text/plain", std::nullopt, 0)), "  • Document (text/plain, 0 KB)");
  EXPECT_EQ(tc::collapse_whitespace("  a \t\n b\x01 "), "a b");
  EXPECT_EQ(tc::collapse_whitespace(std::string(300, 'x')).size(), 240u);
  // "one two" fills seven of the eight columns, so "three" moves to the next line, and the newline
  // in the text always starts a new one.
  EXPECT_EQ(texts(tc::wrapped_styled_lines("one two three\nfour", 8, {})),
            (std::vector<std::string>{"one two", "three", "four"}));
}

TEST(ToolCell, ExploringWave) {
  const auto still = tc::exploring_header_line(std::nullopt);
  // One span for the bullet and one for each of the nine letters, which lets the wave colour every
  // letter separately.
  ASSERT_EQ(still.spans.size(), 10u);
  EXPECT_EQ(still.spans[5].style.fg, Color{Indexed{244}});
  const auto at_one = tc::exploring_header_line(std::chrono::seconds(1));
  std::vector<int> idx;
  // Starts at 1 to skip the bullet. std::get throws if a letter's colour is not an indexed one.
  for (size_t i = 1; i < at_one.spans.size(); ++i) idx.push_back(std::get<Indexed>(*at_one.spans[i].style.fg).index);
  // After one second, half of the two-second sweep, the crest lies between the fifth and sixth
  // letters: both are 251 and the values fall off evenly on either side, down to the resting 244
  // at the first letter.
  EXPECT_EQ(idx, (std::vector<int>{244, 245, 248, 250, 251, 251, 250, 248, 245}));
}

// An empty "element" counts as absent, so the click falls back to "ref", and with neither the
// header says "in browser". An action without wording of its own is humanized from its name.
TEST(BrowserCell, Headers) {
  struct Case {
    std::string_view name, args;
    bool ok;
    std::string header;
  } cases[] = {
      {"browser_hover_element", "{}", false, "✘ Browser failed: hover element"},
      {"browser_", "{}", false, "✘ Browser failed: "},
      {"mcp__pw__browser_click", R"({"element":"","ref":"e12"})", true, "• Clicked e12"},
      {"browser_click", "{}", true, "• Clicked in browser"},
      {"browser_navigate", R"({"url":"a\nb"})", true, "• Opened a b"},
      {"browser_drag_drop", "{}", true, "• Browser drag drop"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_of(tc::render_browser_cell(c.name, json(c.args), {}, c.ok).at(0)), c.header) << c.name;
  // The target is cut after 120 characters and the ellipsis comes on top of that limit.
  const std::string long_target(130, 'k');
  EXPECT_EQ(tc::browser_action_label("browser_press_key", Value(dovek_formats::json::Object{{"key", long_target}})),
            "Pressed " + std::string(120, 'k') + "…");
}

// Text before the first heading, the code section and sections with an empty body leave no trace
// in the digest, and page fields and the result link are reduced to one line each.
TEST(BrowserCell, DigestOfSections) {
  std::vector<std::string> report{"preamble", "### Page", "- Page URL: https://a.test/", "- Page Title: A",
                                  "### Snapshot"};
  for (int i = 0; i < 20; ++i) report.push_back("- row " + std::to_string(i));
  report.insert(report.end(), {"### Ran Playwright code", "```js", "await page.click()", "```", "### Result",
                               "[file](out/shot.png)", "### Empty", "```", "", "```"});
  // The 20 snapshot rows keep the first six and the last two, which leaves 12 for the marker.
  EXPECT_EQ(tc::browser_digest(report),
            (std::vector<std::string>{"URL: https://a.test/", "Title: A", "Snapshot:", "  - row 0", "  - row 1",
                                      "  - row 2", "  - row 3", "  - row 4", "  - row 5", "  … +12 lines", "  - row 18",
                                      "  - row 19", "Result: out/shot.png"}));
  // Each section gives a title and a body line, 40 in all. The digest as a whole keeps 10 at the
  // head and 4 at the tail around the marker, so 15 lines remain and 26 are hidden.
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.insert(many.end(), {"### S" + std::to_string(i), "body"});
  const auto d = tc::browser_digest(many);
  ASSERT_EQ(d.size(), 15u);
  EXPECT_EQ(d[10], "… +26 lines");
  EXPECT_EQ(tc::browser_digest({"plain\rone", "two"}), (std::vector<std::string>{"plain one", "two"}));
  EXPECT_EQ(tc::elide_middle({"a", "b", "c", "d"}, 2, 1), (std::vector<std::string>{"a", "b", "… +1 lines", "d"}));
}

// Empty output leaves the header alone, and two lines are shown in full.
TEST(ShellCommandCell, OutputLinesAndHint) {
  EXPECT_EQ(texts(tc::shell_command_lines("echo hi", "", true).lines), (std::vector<std::string>{"• You ran echo hi"}));
  EXPECT_EQ(texts(tc::shell_command_lines("ls", "a\nb", true).lines),
            (std::vector<std::string>{"• You ran ls", "  └ a", "    b"}));
  // Of five lines, two are shown and three are counted in the hint. The pager copy holds the
  // header and all five, so the final newline adds no empty line.
  const auto long_out = tc::shell_command_lines("seq 5", "1\n2\n3\n4\n5\n", false);
  EXPECT_EQ(texts(long_out.lines), (std::vector<std::string>{"✘ You ran seq 5", "  └ 1", "    2",
                                                             "    … +3 lines (ctrl + t to view transcript)"}));
  ASSERT_TRUE(long_out.pager_lines.has_value());
  EXPECT_EQ(long_out.pager_lines->size(), 6u);
}

}  // namespace

}  // namespace dovek_tui::tool_cell
