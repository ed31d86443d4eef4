#include "dovek-tui/startup_banner.h"

#include <gtest/gtest.h>

#include "dovek-tui/proposed_plan.h"

namespace dovek_tui {

namespace {

using dovek_tui::custom_terminal::buffer::Line;
namespace sb = dovek_tui::startup_banner;

std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> r;
  for (const auto& l : lines) {
    std::string s;
    for (const auto& sp : l.spans) s += sp.text;
    r.push_back(s);
  }
  return r;
}

TEST(StartupBanner, FitsTextsToTheWidth) {
  EXPECT_EQ(sb::fit_width("abcdef", 6), "abcdef");
  EXPECT_EQ(sb::fit_width("abcdef", 5), "ab...");
  EXPECT_EQ(sb::fit_width("abcdef", 2), "..");
  EXPECT_EQ(sb::fit_width("abcdef", 0), "");
  EXPECT_EQ(sb::fit_row("Approvals", "on", 8), (std::pair<std::string, std::string>{"Appro...", ""}));
  EXPECT_EQ(sb::fit_row("Mode", "longvalue", 10), (std::pair<std::string, std::string>{"Mode: ", "l..."}));
  const sb::StartupBanner narrow{.version = "0.1.116"};
  EXPECT_EQ(texts(sb::render_lines_startup(narrow, 12)), (std::vector<std::string>{" Velmora ..."}));
}

TEST(StartupBanner, AllLinesInOrder) {
  sb::StartupBanner b{.version = "1.2.3",
                      .model = std::pair<std::string, std::string>{"gpt-x", "high"},
                      .model_detail = "fast",
                      .note_line = "note",
                      .rows = {{.label = "Remote", .value = "off", .kind = 0}},
                      .tip = "Press ? for help"};
  b.set_warning_row_enabled("Plan mode", "on", true);
  b.set_warning_row_enabled("Plan mode", "still on", true);
  b.set_warning_row_enabled("Approvals", "UNATTENDED", true);
  b.set_warning_row_enabled("Approvals", "", false);
  EXPECT_FALSE(b.set_context(sb::ContextSources{.labels = {"AGENTS.md", "CLAUDE.md"}, .truncated = true}));
  const auto lines = sb::render_lines_startup(b, 80);
  EXPECT_EQ(texts(lines),
            (std::vector<std::string>{" Velmora Dovek v1.2.3", " gpt-x with high effort · fast", " note",
                                      " Remote: off", " Plan mode: still on", "", " Tip: Press ? for help",
                                      " [Context]", "  AGENTS.md, CLAUDE.md [context truncated]"}));
  EXPECT_EQ(lines[0].spans[1].text, "Velmora Dovek ");
  EXPECT_EQ(lines[0].spans[2].text, "v1.2.3");
  b.context_pending = true;
  EXPECT_TRUE(b.set_context(sb::ContextSources{}));
  EXPECT_FALSE(b.context_pending);
}

TEST(StartupBanner, ContextLabels) {
  const std::vector<sb::context::InstructionSource> sources{
      {.path = "/w/proj", .partial = false},
      {.path = "/w/proj/sub/AGENTS.md", .partial = true},
      {.path = "/home/u/.velmora/AGENTS.md", .partial = false},
      {.path = "/w/projects/x\n\u202e.md", .partial = false},
  };
  EXPECT_EQ(sb::ContextSources::make(sources, false, "/w/proj", std::filesystem::path("/home/u")).labels,
            (std::vector<std::string>{"", "sub/AGENTS.md (partial)", "~/.velmora/AGENTS.md",
                                      "/w/projects/x\\n\\u{202e}.md"}));
  EXPECT_EQ(sb::ContextSources::make({sources[2]}, false, "/w/proj", std::nullopt).labels[0],
            "/home/u/.velmora/AGENTS.md");
  // A trailing separator on the workspace or home directory changes nothing.
  EXPECT_EQ(sb::ContextSources::make(sources, false, "/w/proj/", std::filesystem::path("/home/u/")).labels,
            (std::vector<std::string>{"", "sub/AGENTS.md (partial)", "~/.velmora/AGENTS.md",
                                      "/w/projects/x\\n\\u{202e}.md"}));
  sb::StartupBanner b;
  b.context = sb::ContextSources{.labels = {"ab"}};
  EXPECT_EQ(texts(b.context_lines(1)),
            (std::vector<std::string>{"[", "C", "o", "n", "t", "e", "x", "t", "]", "a", "b"}));
}

TEST(ProposedPlan, ShadedBlockUnderAHeading) {
  EXPECT_EQ(texts(dovek_tui::app::proposed_plan_lines("")),
            (std::vector<std::string>{"• Proposed Plan", " ", "   ", "  (empty)", "   "}));
  const auto lines = dovek_tui::app::proposed_plan_lines("# Steps\r\n```sh\nmake\n```\n");
  ASSERT_EQ(lines.size(), 8u);
  for (size_t i = 2; i < lines.size(); ++i) EXPECT_TRUE(lines[i].style.bg.has_value()) << i;
  for (const auto& t : texts(lines)) EXPECT_EQ(t.find('\r'), std::string::npos);
  EXPECT_NE(texts(lines)[5].find("make"), std::string::npos);
}

}  // namespace

}  // namespace dovek_tui
