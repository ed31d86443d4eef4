/*
 * Pins the prompt texts and their composition byte for byte, so that an accidental edit, even of
 * white space, shows up as a failure. The first two tests look at the fixed texts alone, and the
 * last builds whole prompts from them and compares the complete strings.
 */
#include "prompts/system_prompt.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace dovek_prompts {
namespace {

// Counts line feeds, which equals the number of lines only because each text ends with one.
size_t lines(std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(SystemPrompt, SectionsHaveTheirSizesAndEndWithALineFeed) {
  struct Case {
    std::string_view text;
    size_t bytes, lines;
  };
  // The third binding is called `n` because `lines` would hide the function that is called in the
  // loop.
  for (auto [text, bytes, n] : {Case{TERMINAL_PRESENTATION, 1065, 17}, Case{GRAPHICAL_PRESENTATION, 1674, 23},
                                Case{PLAN_MODE_SECTION, 7933, 107}}) {
    EXPECT_EQ(text.size(), bytes);
    EXPECT_EQ(lines(text), n);
    EXPECT_TRUE(text.ends_with('\n'));
  }
  EXPECT_TRUE(
      TERMINAL_PRESENTATION.starts_with("# Response presentation\n\nThe user reads your responses in a terminal.\n"));
  EXPECT_TRUE(GRAPHICAL_PRESENTATION.ends_with(
      "in Visuals. Honor requests for a specific file, website, or existing project.\n"));
}

TEST(SystemPrompt, PlanModeHeadingsComeInOrder) {
  const char* headings[] = {"# Plan Mode (Conversational)\n",
                            "## Mode rules (strict)\n",
                            "## Execution vs. mutation in Plan Mode\n",
                            "### Allowed (non-mutating, plan-improving)\n",
                            "### Not allowed (mutating, plan-executing)\n",
                            "## Plan Mode vs. `update_plan`\n",
                            "## PHASE 1 — Ground in the environment (explore first, ask second)\n",
                            "## PHASE 2 — Intent chat (what they actually want)\n",
                            "## PHASE 3 — Implementation chat (what/how we'll build)\n",
                            "## Asking questions\n",
                            "## Two kinds of unknowns (treat differently)\n",
                            "## Finalization rule\n"};
  EXPECT_TRUE(PLAN_MODE_SECTION.starts_with(headings[0]));
  size_t at = 0;
  for (std::string_view h : headings) {
    // The search starts behind the previous heading, so a heading that is present but out of order
    // is reported as not found.
    size_t found = PLAN_MODE_SECTION.find(h, at);
    ASSERT_NE(found, std::string_view::npos) << h;
    // Without this check "## X" would also match inside "### X", one character in.
    EXPECT_TRUE(found == 0 || PLAN_MODE_SECTION[found - 1] == '\n') << h;
    at = found + h.size();
  }
  // Nothing else is a heading.
  size_t count = PLAN_MODE_SECTION.starts_with("#") ? 1 : 0;
  // The first heading has no line feed before it and is counted above; the other 11 are found
  // here.
  for (size_t i = PLAN_MODE_SECTION.find("\n#"); i != std::string_view::npos; i = PLAN_MODE_SECTION.find("\n#", i + 1))
    ++count;
  EXPECT_EQ(count, std::size(headings));
}

TEST(SystemPrompt, ComposesBaseThenPresentationThenPlanMode) {
  // Copied into strings because `+` doesn't join a string with a string view.
  std::string terminal(TERMINAL_PRESENTATION), graphical(GRAPHICAL_PRESENTATION), plan(PLAN_MODE_SECTION);
  struct Case {
    std::string_view base;
    bool graphical, plan_mode;
    std::string expected;
  };
  for (const auto& c : {Case{"", false, false, "\n\n" + terminal},
                        Case{"You are velmora.", true, false, "You are velmora.\n\n" + graphical},
                        Case{"base\n", false, true, "base\n\n\n" + terminal + "\n\n" + plan}}) {
    EXPECT_EQ(composed_system_prompt(c.base, c.graphical, c.plan_mode), c.expected);
  }
  EXPECT_EQ(composed_system_prompt("x", /*graphical=*/false, /*plan_mode=*/true),
            composed_system_prompt("x", /*graphical=*/false, /*plan_mode=*/true));
}

}  // namespace
}  // namespace dovek_prompts
