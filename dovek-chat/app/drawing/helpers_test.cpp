/*
 * Checks shared drawing helpers and the tool server notices on small inputs whose results can be
 * worked out by hand. The drawing test reads the buffer back cell by cell, while the others
 * compare returned lines, booleans or notices. The tests share no state.
 */
#include "dovek-tui/helpers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dovek-chat/session/tools.h"

namespace dovek_chat::app::drawing {
namespace {

using dovek_tui::custom_terminal::buffer::Buffer;
using dovek_tui::custom_terminal::buffer::Line;
using dovek_tui::custom_terminal::buffer::Rect;

// Row 0 counts from the area's top, so it lands on buffer row 1. The area covers columns 1 to 3,
// so "abc" is kept and column 4 stays blank.
TEST(Helpers, DrawRowStaysInsideTheArea) {
  Buffer buf(Rect{.x = 0, .y = 0, .width = 6, .height = 3});
  Rect area{.x = 1, .y = 1, .width = 3, .height = 2};
  dovek_tui::helpers::draw_row(area, buf, 0, Line::raw("abcdef"));
  dovek_tui::helpers::draw_row(area, buf, 2, Line::raw("zz"));  // the area's height: nothing
  std::string rows;
  for (uint16_t y = 0; y < 3; ++y) {
    for (uint16_t x = 0; x < 6; ++x) rows += buf.at(x, y).symbol;
    rows += "|";
  }
  EXPECT_EQ(rows, "      | abc  |      |");
}

// A width of 0 counts as 1, so "ab" gives one letter per line. At width 5, "one two" would need 7
// cells, so each word gets its own line.
TEST(Helpers, PushWrappedAtLeastOneColumn) {
  std::vector<Line> lines;
  dovek_tui::helpers::push_wrapped(lines, 0, "ab", {});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].spans[0].text, "a");
  lines.clear();
  dovek_tui::helpers::push_wrapped(lines, 5, "one two three", {});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].spans[0].text, "three");
}

TEST(Helpers, NamesAndGitDir) {
  EXPECT_TRUE(dovek_tui::helpers::name_order("alpha", "Beta"));
  EXPECT_FALSE(dovek_tui::helpers::name_order("Zeta", "beta"));
  // Names that differ only in case still need a fixed order, uppercase first, or std::sort could
  // leave them either way round.
  EXPECT_TRUE(dovek_tui::helpers::name_order("Dark", "dark"));
  EXPECT_FALSE(dovek_tui::helpers::name_order("dark", "Dark"));
  EXPECT_TRUE(dovek_tui::helpers::name_order("ab", "abc"));
  std::vector<std::string> names = {"zeta", "Dark", "alpha", "dark", "Beta"};
  std::sort(names.begin(), names.end(),
            [](const auto& a, const auto& b) { return dovek_tui::helpers::name_order(a, b); });
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "Dark", "dark", "zeta"}));
  // The answer is false for a directory named exactly .git; a name that merely starts or ends with
  // it gives true.
  EXPECT_FALSE(dovek_tui::helpers::skip_git_dir("/w/.git"));
  EXPECT_TRUE(dovek_tui::helpers::skip_git_dir("/w/.github"));
  EXPECT_TRUE(dovek_tui::helpers::skip_git_dir("/w/x.git"));
}

TEST(ToolServerNotices, OnePerUnusableServer) {
  using namespace dovek_chat::session::tools;
  std::vector<ToolServerEntry> entries = {
      {.name = "ok", .plugin = std::nullopt, .status = ServerState::Other},
      {.name = "docs", .plugin = "Docs Plugin", .status = ServerState::Unavailable},
      {.name = "my server", .plugin = std::nullopt, .status = ServerState::RequiresAuthentication},
      {.name = "pl", .plugin = "Plug", .status = ServerState::RequiresAuthentication},
      {.name = "gone", .plugin = std::nullopt, .status = ServerState::Unavailable},
  };
  std::vector<Notice> got;
  for (unavailable_notice it(entries); auto n = it.next();) got.push_back(*n);
  // Five servers give three notices, in entry order: "ok" has no problem state, and "pl" requires
  // authentication but belongs to a plugin, which yields none.
  EXPECT_EQ(got, (std::vector<Notice>{
                     {"docs", "Docs Plugin is unavailable. Open /plugins to retry or manage your account."},
                     {"my server", "MCP server `my server` requires authentication; run `velmora mcp login my server`"},
                     {"gone", "MCP server `gone` is unavailable. Open /mcp for details."},
                 }));
  std::vector<ToolServerEntry> fine = {{.name = "a", .plugin = std::nullopt, .status = ServerState::Other}};
  EXPECT_EQ(unavailable_notice(fine).next(), std::nullopt);
}

}  // namespace
}  // namespace dovek_chat::app::drawing
