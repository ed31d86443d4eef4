#include "dovek-tui/status/snapshot.h"

#include <gtest/gtest.h>

#include "testing/golden.h"

namespace dovek_tui::status {
namespace {

using custom_terminal::buffer::Line;
using custom_terminal::buffer::Named;
namespace modifier = custom_terminal::buffer::modifier;

std::string plain(const Line& line) {
  std::string s;
  for (const auto& span : line.spans) s += span.text;
  return s;
}

TEST(StatusSnapshot, MatchesGolden) {
  StatusSnapshot s{
      .model = "gpt-x high",
      .session = "0193a2b4",
      .title = "not saved yet",
      .connection = "Dovek daemon v1.2.3",
      .remote_control = "off",
      .working_dir = "~/src/velmora",
      .git_branch = "main",
      .plan_mode = "off",
      .reasoning_effort = format_effort(5),
      .requested_speed = format_speed(1),
      .last_effective_speed = "not available yet",
      .last_prompt_tokens = "12345",
      .registered_tools = "17",
      .background_shells = "2 running",
      .updater = "up to date",
      .memory_use = "on",
      .memory_generation = "4",
      .memory_project = "velmora",
      .memory_pending = "0",
      .memory_last_consolidation = "never",
      .memory_last_error = "",
  };
  auto lines = render_status_snapshot(s);
  ASSERT_EQ(lines.size(), 22u);
  std::string got;
  for (const auto& l : lines) got += plain(l) + "\n";
  EXPECT_TRUE(dovek_testing::matches_golden("dovek-tui/testdata/status_snapshot.txt", got));

  ASSERT_EQ(lines[0].spans.size(), 1u);
  EXPECT_EQ(lines[0].spans[0].style.fg, custom_terminal::buffer::Color{Named::Cyan});
  EXPECT_EQ(lines[0].spans[0].style.add, modifier::kBold);
  // Every row: two spaces, the bold dark-grey label with its colon, a space, the plain value.
  for (size_t i = 1; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].spans.size(), 4u) << i;
    EXPECT_EQ(lines[i].spans[1].style.fg, custom_terminal::buffer::Color{Named::DarkGray});
    EXPECT_EQ(lines[i].spans[1].style.add, modifier::kBold);
    EXPECT_EQ(lines[i].spans[3].style, custom_terminal::buffer::Style{});
  }
  // A value with a line break stays in its one span.
  EXPECT_EQ(snapshot_row("Title", "a\nb").spans[3].text, "a\nb");
}

TEST(StatusSnapshot, EffortNames) {
  struct Case {
    int32_t code;
    const char* name;
  } cases[] = {{-2, "unspecified"}, {-1, "server default"}, {0, "unspecified"}, {1, "none"},  {2, "minimal"},
               {3, "low"},          {4, "medium"},          {5, "high"},        {6, "xhigh"}, {7, "max"},
               {8, "max"}};
  for (const auto& c : cases) EXPECT_EQ(format_effort(c.code), c.name) << c.code;
}

}  // namespace
}  // namespace dovek_tui::status
