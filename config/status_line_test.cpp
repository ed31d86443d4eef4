/*
 * Runs short TOML texts through the whole configuration reader and checks which items the status
 * line ends up with. The cases tell apart a missing table, an empty one and one with only some
 * lists given, because each leads to different defaults. load() produces the settings and shown()
 * flattens them for comparison.
 */
#include "config/status_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"

namespace dovek_config::status_line {
namespace {

using I = StatusLineItem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A read error fails the test without stopping it, and the caller goes on with default settings.
StatusLineConfig load(std::string_view table) {
  auto c = Config::from_toml(table);
  EXPECT_TRUE(c) << c.error().to_string();
  return c ? c->status_line : StatusLineConfig{};
}

std::vector<I> shown(const StatusLineConfig& s) {
  std::vector<I> out;
  // Takes each index of the name table for an enumerator, so the result is in enumeration order,
  // not display order.
  for (size_t i = 0; i < std::size(kStatusLineItemNames); ++i) {
    if (s.contains(static_cast<I>(i))) out.push_back(static_cast<I>(i));
  }
  return out;
}

TEST(StatusLineTest, NoTableGivesTheDefaultLines) {
  StatusLineConfig s = load("");
  EXPECT_THAT(s.primary_items(), ElementsAre(I::ProjectName, I::CurrentDir, I::GitBranch, I::PullRequest));
  EXPECT_THAT(s.effective_secondary_items(),
              ElementsAre(I::ModelWithReasoning, I::ContextUsed, I::UsedTokens, I::TotalInputTokens,
                          I::TotalOutputTokens, I::SessionCost, I::TaskProgress));
  EXPECT_TRUE(s.use_theme_colors);
  for (I hidden : {I::Model, I::Reasoning, I::ContextRemaining, I::ContextWindowSize}) EXPECT_FALSE(s.contains(hidden));
  EXPECT_EQ(shown(s).size(), std::size(kStatusLineItemNames) - 4);
}

TEST(StatusLineTest, EmptyTableGivesTheTableDefaults) {
  StatusLineConfig s = load("[status_line]\n");
  EXPECT_THAT(s.primary_items(), ElementsAre(I::ModelWithReasoning));
  EXPECT_THAT(shown(s), ElementsAre(I::ModelWithReasoning, I::CurrentDir, I::GitBranch));
  EXPECT_FALSE(s.use_theme_colors);
}

TEST(StatusLineTest, DerivedSecondaryLine) {
  // The first line already has current-dir, so only git-branch is left of the derived pair.
  EXPECT_THAT(load("status_line.items = [\"current-dir\", \"model\"]").effective_secondary_items(),
              ElementsAre(I::GitBranch));
  EXPECT_THAT(load("status_line.items = [\"git-branch\", \"current-dir\"]").effective_secondary_items(), IsEmpty());
  StatusLineConfig empty_primary = load("status_line.items = []");
  EXPECT_FALSE(empty_primary.contains(I::ModelWithReasoning));
  EXPECT_THAT(empty_primary.effective_secondary_items(), ElementsAre(I::CurrentDir, I::GitBranch));
  // An explicit empty list stays empty; only a missing one is derived.
  EXPECT_THAT(load("status_line.secondary_items = []").effective_secondary_items(), IsEmpty());
  EXPECT_THAT(
      load("status_line = { items = [\"model\"], secondary_items = [\"session-cost\", { \"git-branch\" = {} }] }")
          .effective_secondary_items(),
      ElementsAre(I::SessionCost, I::GitBranch));
}

}  // namespace
}  // namespace dovek_config::status_line
