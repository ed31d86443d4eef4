/*
 * Exercises the capture with sizes around its 5041-byte limit, hyperlink painting by reading
 * single buffer cells, and the fallback for arguments that do not parse. The capture checks
 * rebuild the whole input beside the HeadTail, so both content and order are compared.
 */
#include "dovek-tui/tool_output.h"

#include <gtest/gtest.h>

namespace dovek_tui {

namespace {

using dovek_tui::custom_terminal::buffer::Buffer;
using dovek_tui::custom_terminal::buffer::Line;
using dovek_tui::custom_terminal::buffer::Rect;
using dovek_tui::tool_output::HeadTail;
namespace modifier = dovek_tui::custom_terminal::buffer::modifier;

// In the second row 5041 of 20000 bytes fill the head and 14959 go to the tail, which drops 9918
// to get back to 5041. In the third row only one byte of room is left, so the two-byte character
// and the x behind it make a tail of 3.
TEST(HeadTail, CaptureTable) {
  struct Case {
    std::vector<std::string> pushes;
    size_t head, tail;
    uint64_t omitted;
  } cases[] = {
      {{std::string(6000, 'a')}, 5041, 959, 0},
      {{std::string(20000, 'a')}, 5041, 5041, 9918},
      {{std::string(5040, 'a'), "\u00e9x"}, 5040, 3, 0},  // é straddles the limit: whole to the tail
      {{std::string(5041, 'a'), "\u00e9" + std::string(5040, 'c')}, 5041, 5040, 2},  // é cut at the tail's front
      {{"ab", "cd"}, 4, 0, 0},
  };
  for (const auto& c : cases) {
    HeadTail h;
    std::string all;
    for (const auto& p : c.pushes) {
      h.push(p);
      all += p;
    }
    EXPECT_EQ(h.head.size(), c.head);
    EXPECT_EQ(h.tail.size(), c.tail);
    EXPECT_EQ(h.omitted, c.omitted);
    // Sizes alone would not reveal reordered bytes, so the head must be an exact prefix of the
    // input and the tail an exact suffix.
    EXPECT_EQ(h.head, all.substr(0, h.head.size()));
    EXPECT_EQ(h.tail, all.substr(all.size() - h.tail.size()));
    if (c.omitted == 0) {
      EXPECT_EQ(dovek_tui::tool_output::join_head_and_tail(h), all);
    }
  }
  HeadTail h;
  h.push(std::string(20000, 'a'));
  EXPECT_EQ(dovek_tui::tool_output::join_head_and_tail(h),
            std::string(5041, 'a') + "... 9918 bytes omitted ..." + std::string(5041, 'a'));
  // Once the tail has started, everything goes there.
  HeadTail late;
  // One byte of room remains here, but the two-byte character has already opened the tail, so the
  // b must follow it there.
  late.push(std::string(5040, 'a'));
  late.push("\u00e9");
  late.push("b");
  EXPECT_EQ(late.head.size(), 5040u);
  EXPECT_EQ(late.tail, "\u00e9b");
}

TEST(LinkedLines, HyperlinksOnlyWhenEnabledAndClean) {
  // The link covers "PR #12", which begins at column 4 of the text and is 6 columns wide.
  dovek_tui::tool_output::LinkedLine line{.line = Line::raw("see PR #12 now"),
                                          .links = {{.target = "https://x.dev/pr/12", .start = 4, .width = 6}}};
  Buffer plain(Rect{.x = 0, .y = 0, .width = 20, .height = 1});
  dovek_tui::tool_output::set_line_with_links(line, plain, 2, 0, 12, /*hyperlinks_enabled=*/false);
  EXPECT_EQ(plain.at(6, 0).symbol, "P");
  EXPECT_EQ(plain.at(6, 0).modifiers, 0);

  Buffer linked(Rect{.x = 0, .y = 0, .width = 20, .height = 1});
  // Drawn at x = 2, the link would span columns 6 to 11; a width of 8 ends the line after column 9
  // and the link with it.
  dovek_tui::tool_output::set_line_with_links(line, linked, 2, 0, 8, /*hyperlinks_enabled=*/true);
  EXPECT_EQ(linked.at(5, 0).symbol, " ");
  EXPECT_EQ(linked.at(6, 0).symbol, "\x1b]8;;https://x.dev/pr/12\x07P\x1b]8;;\x07");
  EXPECT_TRUE(linked.at(6, 0).modifiers & modifier::kUnderlined);
  EXPECT_TRUE(linked.at(9, 0).modifiers & modifier::kUnderlined);
  EXPECT_FALSE(linked.at(10, 0).modifiers & modifier::kUnderlined);  // past the width given

  // A target with a control character never reaches the terminal.
  line.links[0].target = "https://x.dev/\x1b]52;c;AAAA\x07";
  Buffer refused(Rect{.x = 0, .y = 0, .width = 20, .height = 1});
  // With x = 0 the P sits in column 4, and its symbol must be the bare letter without an escape
  // sequence around it.
  dovek_tui::tool_output::set_line_with_links(line, refused, 0, 0, 20, /*hyperlinks_enabled=*/true);
  EXPECT_EQ(refused.at(4, 0).symbol, "P");
}

TEST(ToolArguments, InvalidJsonIsKeptAsText) {
  EXPECT_EQ(dovek_tui::tool_output::tool_arguments(R"({"a":1})"), dovek_formats::json::parse(R"({"a":1})").value());
  // The expected value is a JSON string with the input unchanged, not an error or an empty value.
  EXPECT_EQ(dovek_tui::tool_output::tool_arguments("{not json"), dovek_formats::json::Value("{not json"));
}

}  // namespace

}  // namespace dovek_tui
