/*
 * Checks resolve_effort against model lists built in memory, comparing the whole outcome: which
 * variant it is, the exact note and the fallback. A lister that counts its calls also shows which
 * requests are settled without fetching the list.
 */
#include "dovek-runtime/model_caps.h"

#include <gtest/gtest.h>

#include "dovek-core/gateway/models.h"

namespace dovek_runtime::model_caps {
namespace {

using dovek_core::gateway::models::Model;

// Sets just the three fields resolve_effort reads; the rest of Model keeps its defaults.
Model listed(std::string id, std::vector<std::string> levels, std::optional<std::string> def) {
  Model m;
  m.id = std::move(id);
  m.reasoning_levels = std::move(levels);
  m.default_reasoning_effort = std::move(def);
  return m;
}

TEST(ResolveEffort, AgainstTheModelList) {
  const std::vector<std::string> lmh = {"low", "medium", "high"};
  int fetches = 0;
  std::vector<Model> models;
  // Captures by reference, so each list the loop assigns to models is what the next call returns.
  ModelLister list = [&]() -> std::optional<std::vector<Model>> {
    ++fetches;
    return models;
  };
  struct Case {
    std::vector<Model> models;
    std::string model;
    std::optional<ReasoningEffort> asked;
    EffortOutcome expected;
  };
  const std::string b = "note: m does not support reasoning_effort=max (allowed: [\"low\", \"medium\", \"high\"]); ";
  // A default serves as fallback only if it parses and is itself an allowed level: with low,
  // medium and high allowed, "medium" is used, while "max" and the miscased "Medium" leave the
  // fallback empty. When an id is listed twice the first entry decides, so max is accepted in the
  // last case.
  const Case cases[] = {
      {{listed("m", lmh, "medium")}, "m", ReasoningEffort::High, Checked{ReasoningEffort::High}},
      {{listed("m", lmh, "medium")},
       "m",
       ReasoningEffort::Max,
       Unsupported{lmh, b + "using default_reasoning_effort=medium", ReasoningEffort::Medium}},
      {{listed("m", lmh, "max")}, "m", ReasoningEffort::Max, Unsupported{lmh, b + "using the server default", {}}},
      {{listed("m", lmh, "Medium")}, "m", ReasoningEffort::Max, Unsupported{lmh, b + "using the server default", {}}},
      {{listed("m", {}, "low")},
       "m",
       ReasoningEffort::Max,
       Unsupported{{}, "note: m does not support reasoning; ignoring reasoning_effort=max", {}}},
      {{listed("other", lmh, {})}, "m", ReasoningEffort::Max, Unchecked{ReasoningEffort::Max}},
      {{listed("m", {"max"}, {}), listed("m", lmh, {})}, "m", ReasoningEffort::Max, Checked{ReasoningEffort::Max}},
  };
  for (const auto& c : cases) {
    models = c.models;
    EXPECT_EQ(resolve_effort(c.model, c.asked, list), c.expected) << c.model;
  }
  // The loop above fetched once per case, so the count restarts here. The next three calls return
  // before the lister is reached: two models have a forced effort, which even overrides an
  // explicit max, and the third asks for none.
  fetches = 0;
  EXPECT_EQ(resolve_effort("chat-model-smart", std::nullopt, list), EffortOutcome(Checked{ReasoningEffort::Low}));
  EXPECT_EQ(resolve_effort("chat-model-fast", ReasoningEffort::Max, list),
            EffortOutcome(Checked{ReasoningEffort::None}));
  EXPECT_EQ(resolve_effort("m", std::nullopt, list), EffortOutcome(Unchecked{}));
  EXPECT_EQ(fetches, 0);
  ModelLister failing = [] { return std::optional<std::vector<Model>>(); };
  EXPECT_EQ(resolve_effort("m", ReasoningEffort::Low, failing), EffortOutcome(Unchecked{ReasoningEffort::Low}));
}

// The levels come from the gateway and the note goes to a terminal: each stays one quoted string.
TEST(ResolveEffort, TheNoteQuotesEachLevelWithItsQuotesAndControlsEscaped) {
  // Only the note is escaped; the allowed field keeps the raw levels. The two UTF-8 bytes of the
  // accented letter pass through unchanged.
  const std::vector<std::string> levels = {"lo\"w", "a\\b", "\x1b]0;title\x07", "caf\xC3\xA9"};
  std::vector<Model> models{listed("m", levels, {})};
  ModelLister list = [&]() -> std::optional<std::vector<Model>> { return models; };
  EXPECT_EQ(resolve_effort("m", ReasoningEffort::Max, list),
            EffortOutcome(Unsupported{levels,
                                      "note: m does not support reasoning_effort=max (allowed: [\"lo\\\"w\", "
                                      "\"a\\\\b\", \"\\u{1b}]0;title\\u{7}\", \"caf\xC3\xA9\"]); using the "
                                      "server default",
                                      {}}));
}

}  // namespace
}  // namespace dovek_runtime::model_caps
