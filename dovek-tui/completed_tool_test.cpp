/*
 * Runs finished calls through summary_lines and compares the text of the compact and pager rows,
 * with the styles left out. A table covers the tool kinds, and separate tests cover the width cut,
 * browser reports, shell commands, patch entries and very long output. Output is fed through
 * append_capped first, so the cells are built from a real OutputTail.
 */
#include "dovek-tui/completed_tool.h"

#include <gtest/gtest.h>

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_tui {

namespace {

using dovek_formats::json::Value;
using dovek_tui::custom_terminal::buffer::Line;
namespace ct = dovek_tui::completed_tool;

// The parse result is dereferenced unchecked, so the literal has to be valid JSON.
Value json(std::string_view text) { return *dovek_formats::json::parse(text); }

// Joins the spans of a line into one string, so a test does not depend on how a row is divided
// into spans.
std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> r;
  for (const auto& l : lines) {
    std::string s;
    for (const auto& sp : l.spans) s += sp.text;
    r.push_back(s);
  }
  return r;
}

dovek_tui::tail::OutputTail output_of(std::string_view text) {
  dovek_tui::tail::OutputTail out;
  dovek_tui::tail::append_capped(out, text);
  return out;
}

// One call with its expected rows. A pager of nullopt means that no separate full form may exist,
// which differs from a pager that holds only the title.
struct Case {
  std::string_view name, args, output;
  bool ok;
  std::vector<std::string> compact;
  std::optional<std::vector<std::string>> pager;
};

TEST(CompletedTool, CompactAndPagerForms) {
  // The two failing or unparsable image cases differ on purpose: a successful call with unusable
  // output hides it in the pager, while a failed one shows it at once and needs no pager. The
  // web_fetch case has an empty list, which makes the single url count.
  const Case cases[] = {
      {"image_gen",
       "{}",
       R"({"output_path":"/tmp/a.png"})",
       true,
       {"• Image gen", "  └ Saved image: /tmp/a.png"},
       std::vector<std::string>{"• Image gen", R"(  └ {"output_path":"/tmp/a.png"})"}},
      {"image_gen", "{}", "not json", true, {"• Image gen"}, std::vector<std::string>{"• Image gen", "  └ not json"}},
      {"image_gen", "{}", "boom", false, {"✘ Failed: Image gen", "  └ boom"}, std::nullopt},
      {"read_file",
       R"({"path":"a"})",
       "x\ny",
       true,
       {"  └ Read a"},
       std::vector<std::string>{"  └ Read a", "  └ x", "    y"}},
      {"web_search",
       R"({"queries":["a","b","c","d","e"]})",
       "",
       true,
       {"• Search web", "  └ \"a\"", "  └ \"b\"", "  └ \"c\"", "    … +2 more"},
       std::vector<std::string>{"• Search web"}},
      {"web_fetch",
       R"({"urls":[],"url":"https://x.test"})",
       "page",
       true,
       {"• Fetch web page", "  └ https://x.test"},
       std::vector<std::string>{"• Fetch web page", "  └ page"}},
      {"web_run",
       R"({"time":[{"utc_offset":"+01:00"}]})",
       "",
       true,
       {"• Browse web", "  └ +01:00"},
       std::vector<std::string>{"• Browse web"}},
      {"lookup",
       "{}",
       "1\n2\n3\n4",
       true,
       {"• Lookup", "  └ 1", "    2", "    … +2 lines (ctrl + t to view transcript)"},
       std::vector<std::string>{"• Lookup", "  └ 1", "    2", "    3", "    4"}},
  };
  for (const auto& c : cases) {
    const auto cell = ct::summary_lines(1, c.name, json(c.args), output_of(c.output), nullptr, c.ok);
    EXPECT_EQ(texts(cell.lines), c.compact) << c.name << " " << c.output;
    // Stops the test on a mismatch, so the dereference below is reached only when the cell has a
    // pager.
    ASSERT_EQ(cell.pager_lines.has_value(), c.pager.has_value()) << c.name << " " << c.output;
    if (c.pager) {
      EXPECT_EQ(texts(*cell.pager_lines), *c.pager) << c.name;
    }
  }
}

// A web call's item is cut to 160 columns of the terminal, the ellipsis among them, with its
// control characters shown as spaces.
TEST(CompletedTool, AWebItemIsCutTo160Columns) {
  // One hundred characters of two columns and three bytes each, 200 columns in all. Since 79 of
  // them take 158 columns and the ellipsis one more, the result is 159 wide; an 80th would make it
  // 161. The expected text is therefore cut at byte 79 * 3.
  const std::string wide = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\u4f60";
    return s;
  }();
  struct Item {
    std::string query, shown;
  } items[] = {
      {std::string(160, 'q'), std::string(160, 'q')},
      {std::string(161, 'q'), std::string(159, 'q') + "\u2026"},
      {wide, wide.substr(0, 79 * 3) + "\u2026"},
      {"a\tb\u0085c", "a b c"},
  };
  // The first two items sit on both sides of the limit: 160 columns pass whole, while 161 become
  // 159 and an ellipsis. The quotes in the expected row lie outside that count.
  for (const auto& item : items) {
    const auto args = Value(dovek_formats::json::Object{{"query", item.query}});
    const auto cell = ct::summary_lines(1, "web_search", args, output_of(""), nullptr, true);
    ASSERT_EQ(cell.lines.size(), 2u);
    EXPECT_EQ(texts(cell.lines)[1], "  \u2514 \"" + item.shown + "\"") << item.query;
  }
}

// The compact cell reduces the page heading and URL line to one URL row, while the pager keeps the
// three lines of the report as they came.
TEST(CompletedTool, BrowserPagerShowsTheRawReport) {
  const auto cell =
      ct::summary_lines(2, "browser_snapshot", json("{}"), output_of("### Page\n- Page URL: u\nraw"), nullptr, true);
  EXPECT_EQ(texts(cell.lines), (std::vector<std::string>{"• Captured browser snapshot", "  └ URL: u", "    raw"}));
  EXPECT_EQ(texts(*cell.pager_lines),
            (std::vector<std::string>{"• Captured browser snapshot", "  └ ### Page", "    - Page URL: u", "    raw"}));
}

// The title comes from the exit state in the shell record. Of three output lines two are shown and
// one is counted, so the final line break adds no fourth line.
TEST(CompletedTool, ShellCommandWithItsStateIsACommandCell) {
  dovek_protocol::v1::ShellCommand shell;
  shell.command = "make";
  shell.set_exited().code = 2;
  const auto cell =
      ct::summary_lines(1, "shell", json(R"({"command":"make"})"), output_of("e1\ne2\ne3\n"), &shell, false);
  EXPECT_EQ(texts(cell.lines), (std::vector<std::string>{"✘ Exited (status 2) make", "  └ e1", "    e2",
                                                         "    … +1 line (ctrl + t to view transcript)"}));
}

// The same kind of rows is joined under apply_patch and kept apart under another name, so the
// grouping depends on the tool and not only on the text.
TEST(CompletedTool, PatchEntriesKeepBodyRowsWithTheirHeader) {
  EXPECT_EQ(ct::output_entries("apply_patch", "M a.rs (+1 -0)\n1 + x\n2 + y\nA b.rs"),
            (std::vector<std::string>{"M a.rs (+1 -0)\n1 + x\n2 + y", "A b.rs"}));
  EXPECT_EQ(ct::output_entries("other", "1 + x\n2 + y"), (std::vector<std::string>{"1 + x", "2 + y"}));
  EXPECT_TRUE(ct::output_entries("other", "").empty());
}

TEST(CompletedTool, FiveMegabytesOfOutputKeepTheHeadAMarkerAndTheTail) {
  dovek_tui::tail::OutputTail out;
  std::string chunk;
  size_t lines = 0;
  for (size_t bytes = 0; bytes < 5 * 1024 * 1024; ++lines) {
    std::string line = "line " + std::to_string(lines) + " " + std::string(90, 'x') + "\n";
    bytes += line.size();
    chunk += line;
    // Feeds the output in pieces of a little over 64 KiB, as a stream would arrive. What remains
    // after the loop is appended below.
    if (chunk.size() > 65536) {
      dovek_tui::tail::append_capped(out, chunk);
      chunk.clear();
    }
  }
  dovek_tui::tail::append_capped(out, chunk);
  const auto cell = ct::summary_lines(1, "lookup", json("{}"), out, nullptr, true);
  const auto compact = texts(cell.lines);
  // The title, two output lines and the marker. The marker counts the lines fed in, not just those
  // the tail still holds.
  ASSERT_EQ(compact.size(), 4u);
  EXPECT_EQ(compact[3], "    \u2026 +" + std::to_string(lines - 2) + " lines (ctrl + t to view transcript)");
  const auto full = texts(*cell.pager_lines);
  // The title, 50 lines of the head, the marker and 50 lines of the tail make 102 rows, so the
  // marker stands for all but 100 lines. Numbering starts at zero, which makes the last line
  // number lines - 1.
  ASSERT_EQ(full.size(), 1 + 50 + 1 + 50u);
  EXPECT_TRUE(full[1].starts_with("  \u2514 line 0 "));
  EXPECT_EQ(full[51], "    \u2026 +" + std::to_string(lines - 100) + " lines");
  EXPECT_TRUE(full.back().starts_with("    line " + std::to_string(lines - 1) + " "));
}

}  // namespace

}  // namespace dovek_tui
