/*
 * Checks that a side conversation takes on its new model and account without keeping values that
 * belonged to the main session. Each case starts from a fresh side conversation made out of a
 * plain session, so no state passes from one case to the next. The effort rule is tested from both
 * sides: when the model changes after the effort was set, and when an effort is requested after
 * the model was set.
 */
#include "dovek-core/session/side_conversations/side_setup.h"

#include <gtest/gtest.h>

#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/session_testing.h"

namespace dovek_core::session::side_setup {
namespace {

class SideSetupTest : public test_support::SessionTest {};

TEST_F(SideSetupTest, ModelChangeClearsResolvedLimitsAndForcesCatalogEfforts) {
  struct Case {
    std::string model;
    std::optional<ReasoningEffort> before;
    std::optional<ReasoningEffort> after;
  };
  // The rows cover a forced effort replacing a set one and an unset one, then a model without
  // forcing keeping either. In the last row the trailing space makes the name a different model,
  // so Max survives.
  const std::vector<Case> cases = {
      {"chat-model-fast", ReasoningEffort::High, ReasoningEffort::None},
      {"chat-model-smart", ReasoningEffort::High, ReasoningEffort::Low},
      {"chat-model-smart", std::nullopt, ReasoningEffort::Low},
      {"other-model", ReasoningEffort::High, ReasoningEffort::High},
      {"other-model", std::nullopt, std::nullopt},
      {"chat-model-fast ", ReasoningEffort::Max, ReasoningEffort::Max},  // names match byte for byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    ChatSession s = ChatSession::into_side_conversation(plain_session());
    // Everything set_model should clear is given a value first; otherwise the checks for empty
    // fields could pass without set_model doing anything.
    s.model = "main-model";
    s.effort = c.before;
    s.capacity = ModelCapacity{200'000, 8'000};
    s.accepts_images = true;
    s.context_budget.calibration = {{120, 100}};
    s.usage.estimated_input_tokens = 42;
    // Only the size is compared, which is enough to notice a model change that drops or adds
    // messages.
    size_t history = s.history.size();

    set_model(s, c.model);
    EXPECT_EQ(s.model, c.model);
    EXPECT_EQ(s.effort, c.after);
    EXPECT_FALSE(s.capacity);
    EXPECT_FALSE(s.accepts_images);
    EXPECT_FALSE(s.context_budget.calibration);
    EXPECT_FALSE(s.usage.estimated_input_tokens);
    EXPECT_EQ(s.history.size(), history);
  }
}

TEST_F(SideSetupTest, RequestedEffortCannotLiftACatalogModelsForcing) {
  struct Case {
    std::string model;
    std::optional<ReasoningEffort> requested;
    std::optional<ReasoningEffort> runs_with;
  };
  for (const auto& c : std::vector<Case>{{"chat-model-fast", ReasoningEffort::High, ReasoningEffort::None},
                                         {"chat-model-smart", std::nullopt, ReasoningEffort::Low},
                                         {"other-model", ReasoningEffort::High, ReasoningEffort::High},
                                         {"other-model", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.model);
    ChatSession s = ChatSession::into_side_conversation(plain_session());
    set_model(s, c.model);
    // The request comes after the model is set, so this exercises the session's own setter rather
    // than set_model: High on "chat-model-fast" must still end as None, and no effort on
    // "chat-model-smart" as Low.
    s.set_effort(c.requested);
    EXPECT_EQ(s.effort, c.runs_with);
  }
}

TEST_F(SideSetupTest, AccountOfTheOpeningCredentialReplacesTheCopiedOne) {
  ChatSession s = ChatSession::into_side_conversation(plain_session());
  s.account_id = "main-account";
  set_account_id(s, "side-account");
  EXPECT_EQ(s.account_id, "side-account");
  // An absent account has to clear the old one too, not leave "side-account" standing.
  set_account_id(s, std::nullopt);
  EXPECT_FALSE(s.account_id);
}

}  // namespace
}  // namespace dovek_core::session::side_setup
