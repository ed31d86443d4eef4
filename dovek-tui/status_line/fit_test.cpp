#include "dovek-tui/status_line/fit.h"

#include <gtest/gtest.h>

#include "dovek-tui/status_line/item.h"
#include "dovek-tui/theme.h"

namespace dovek_tui::status_line {
namespace {

using custom_terminal::buffer::Line;
using I = StatusLineItem;

std::string plain(const Line& line) {
  std::string s;
  for (const auto& span : line.spans) s += span.text;
  return s;
}

std::string row(const std::vector<I>& kinds, const StatusLineState& state, uint16_t width = 200) {
  return plain(layout::fit_line(make_items(kinds, /*use_theme_colors=*/false, state), width).line);
}

class StatusLineTest : public ::testing::Test {
 protected:
  void SetUp() override { theme::set_override(theme::Theme::Dark); }
  void TearDown() override { theme::set_override(std::nullopt); }
};

TEST(FormatCount, CompactForms) {
  struct Case {
    uint64_t n;
    const char* out;
  } cases[] = {{0, "0"},        {999, "999"},       {1000, "1K"},          {1500, "1.5K"},
               {9999, "10K"},   {12345, "12.3K"},   {123456, "123K"},      {999999, "1000K"},
               {2000000, "2M"}, {1000000000, "1B"}, {1000000000000, "1T"}, {999999999999, "1000B"}};
  for (const auto& c : cases) EXPECT_EQ(layout::format_count(c.n), c.out) << c.n;
}

TEST_F(StatusLineTest, FieldTexts) {
  StatusLineState s;
  s.model_label = model_label("gpt-x", /*unattended=*/true);
  s.reasoning = reasoning_label(5);
  s.input_tokens = 12345;
  s.cached_input_tokens = 2345;
  s.output_tokens = 500;
  s.plan_progress = PlanProgress{.completed = 2, .in_progress = 1, .total = 5};
  s.git_branch = "main";
  s.pull_request = PullRequest{.number = 42, .link = "https://example.com/pr/42"};
  EXPECT_EQ(row({I::ModelWithReasoning, I::GitBranch, I::PullRequest}, s),
            "gpt-x \u00b7 UNATTENDED high \u00b7 main \u00b7 PR #42");
  EXPECT_EQ(row({I::UsedTokens, I::TotalInputTokens, I::TotalOutputTokens, I::TaskProgress}, s),
            "10.5K used \u00b7 12.3K in \u00b7 500 out \u00b7 Tasks 2/5");
  // Absent fields leave no gap and no doubled separator.
  StatusLineState empty;
  empty.model_label = "m";
  EXPECT_EQ(row({I::GitBranch, I::Model, I::TotalOutputTokens, I::Reasoning, I::ProjectName}, empty), "m");
  EXPECT_EQ(reasoning_label(std::nullopt), std::nullopt);
  EXPECT_EQ(item_description(I::ModelWithReasoning), "Model and reasoning level");
  EXPECT_EQ(item_description(I::TaskProgress), "Completed steps in the latest plan");
}

TEST_F(StatusLineTest, ContextAndCost) {
  struct Case {
    std::optional<uint64_t> reported, estimate, window, threshold;
    I kind;
    const char* out;
  } cases[] = {
      {80000, {}, 200000, 160000, I::ContextUsed, "Context 50% used"},
      {80000, {}, 200000, 160000, I::ContextRemaining, "Context 50% left"},
      {1000, 80000, 200000, 160000, I::ContextUsed, "Context (est.) 50% used"},
      {500000, {}, 200000, 160000, I::ContextUsed, "Context 100% used"},
      {500000, {}, 200000, 160000, I::ContextRemaining, "Context 0% left"},
      {50000, {}, 200000, {}, I::ContextUsed, "Context 25% used"},
      {12345, {}, {}, {}, I::ContextUsed, "Context 12.3K tokens"},
      {12345, {}, {}, 0, I::ContextRemaining, "Context 12.3K tokens"},
      {{}, {}, 200000, {}, I::ContextUsed, ""},
      {{}, {}, 200000, {}, I::ContextWindowSize, "200K window"},
  };
  for (const auto& c : cases) {
    StatusLineState s;
    s.context_tokens = c.reported;
    s.estimated_context_tokens = c.estimate;
    s.auto_compact_threshold = c.threshold;
    if (c.window) s.session_model = SessionModelRecord{.context_window = c.window};
    EXPECT_EQ(row({c.kind}, s), c.out);
  }
  struct Cost {
    uint64_t c;
    const char* out;
  } costs[] = {{0, "$0.00"}, {49, "<$0.0001"}, {50, "$0.0001"}, {9949, "$0.0099"}, {9950, "$0.01"}, {1234567, "$1.23"}};
  for (const auto& c : costs) {
    StatusLineState s;
    s.session_cost = c.c;
    EXPECT_EQ(row({I::SessionCost}, s), c.out) << c.c;
  }
}

TEST_F(StatusLineTest, CurrentDirectory) {
  struct Case {
    const char* cwd;
    std::optional<std::string> home;
    std::vector<std::string> segments;
    const char* text;
  } cases[] = {
      {"/home/u", "/home/u", {}, "~"},
      {"/home/u/src/p", "/home/u", {"~", "src"}, "p"},
      {"/home/user2/x", "/home/u", {"", "home", "user2"}, "x"},
      {"/", "/home/u", {}, "/"},
      {"/tmp/a\tb", std::nullopt, {"", "tmp"}, "a b"},
  };
  for (const auto& c : cases) {
    StatusLineState s;
    s.cwd = c.cwd;
    s.home = c.home;
    auto item = make_item(I::CurrentDir, /*use_theme_colors=*/false, s);
    ASSERT_TRUE(item) << c.cwd;
    EXPECT_EQ(item->segments, c.segments) << c.cwd;
    EXPECT_EQ(item->text, c.text) << c.cwd;
  }
}

TEST_F(StatusLineTest, FittingShortensThenDropsThenCuts) {
  StatusLineState s;
  s.model_label = "model";
  s.reasoning = "high";
  s.cwd = "/home/u/src/project/sub";
  s.home = "/home/u";
  s.input_tokens = 5000;
  s.output_tokens = 7000;
  std::vector<I> kinds = {I::ModelWithReasoning, I::CurrentDir, I::TotalInputTokens, I::TotalOutputTokens,
                          I::Reasoning};
  struct Case {
    uint16_t width;
    const char* out;
  } cases[] = {
      {200, "model high \u00b7 ~/src/project/sub \u00b7 5K in \u00b7 7K out \u00b7 high"},
      {52, "model high \u00b7 ~/\u2026/project/sub \u00b7 5K in \u00b7 7K out \u00b7 high"},
      {46, "model high \u00b7 ~/\u2026/sub \u00b7 5K in \u00b7 7K out \u00b7 high"},
      {36, "model high \u00b7 ~/\u2026/sub \u00b7 7K out \u00b7 high"},
      {27, "model high \u00b7 ~/\u2026/sub \u00b7 high"},
      {20, "model high \u00b7 ~/\u2026/sub"},
      {16, "model \u00b7 ~/\u2026/sub"},
      {10, "model \u00b7 ~\u2026"},
      {0, ""},
  };
  auto items = make_items(kinds, /*use_theme_colors=*/false, s);
  for (const auto& c : cases) EXPECT_EQ(plain(layout::fit_line(items, c.width).line), c.out) << c.width;
}

TEST_F(StatusLineTest, LinkRegions) {
  StatusLineState s;
  s.model_label = "m";
  s.git_branch = "feature";
  s.pull_request = PullRequest{.number = 7, .link = "https://example.com/7"};
  auto items = make_items({I::Model, I::PullRequest, I::GitBranch}, /*use_theme_colors=*/false, s);
  auto fitted = layout::fit_line(items, 80);
  ASSERT_EQ(fitted.links.size(), 1u);
  EXPECT_EQ(fitted.links[0], (layout::StatusLineLink{.url = "https://example.com/7", .start = 4, .width = 5}));
  // Too narrow: the pull request goes, and its region with it.
  s.model_label = "a-very-long-model-name";
  items = make_items({I::Model, I::PullRequest}, /*use_theme_colors=*/false, s);
  fitted = layout::fit_line(items, 28);
  EXPECT_EQ(plain(fitted.line), "a-very-long-model-name");
  EXPECT_TRUE(fitted.links.empty());
}

TEST_F(StatusLineTest, ThemeColors) {
  using custom_terminal::buffer::Color;
  using custom_terminal::buffer::Indexed;
  using custom_terminal::buffer::Named;
  using custom_terminal::buffer::Rgb;
  EXPECT_EQ(convert_theme_color({.r = 3, .a = 0}, std::nullopt), Color{Named::Yellow});
  EXPECT_EQ(convert_theme_color({.r = 200, .a = 0}, std::nullopt), Color{Indexed{200}});
  EXPECT_EQ(convert_theme_color({.r = 9, .a = 1}, std::nullopt), Color{});
  EXPECT_EQ(convert_theme_color({.r = 100, .g = 0, .b = 40, .a = 255}, ThemeColor{.r = 0, .g = 100, .b = 0, .a = 255}),
            (Color{Rgb{75, 25, 30}}));
  std::string asked;
  set_scope_lookup([&](std::string_view scope) -> std::optional<ScopeStyle> {
    asked = scope;
    return ScopeStyle{.foreground = ThemeColor{.r = 1, .g = 2, .b = 3, .a = 255}, .background = std::nullopt};
  });
  StatusLineState s;
  s.git_branch = "b";
  auto item = make_item(I::GitBranch, /*use_theme_colors=*/true, s);
  set_scope_lookup(nullptr);
  EXPECT_EQ(asked, "entity.name.function");
  EXPECT_EQ(item->style.fg, (Color{Rgb{1, 2, 3}}));
  item = make_item(I::GitBranch, /*use_theme_colors=*/false, s);
  EXPECT_EQ(item->style.fg, (Color{Rgb{166, 166, 166}}));
}

}  // namespace
}  // namespace dovek_tui::status_line
