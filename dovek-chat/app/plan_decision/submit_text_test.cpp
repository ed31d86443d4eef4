/*
 * Compares the built message with the exact expected text for both values of the flag, each with
 * an empty and a non-empty body.
 */
#include "dovek-chat/app/plan_decision/submit_text.h"

#include <gtest/gtest.h>

namespace dovek_chat::app::plan_decision {
namespace {

TEST(ImplementSubmitText, Table) {
  const std::string fresh =
      "A previous agent produced the plan below to accomplish the user's task. Implement the plan in a fresh "
      "context. Treat the plan as the source of user intent, re-read files as needed, and carry the work through "
      "implementation and verification.";
  struct Case {
    bool clear;
    std::string body;
    std::string want;
  };
  // The two empty bodies differ: without a fresh context the text ends at the sentence, while with
  // one it ends in the two newlines.
  const Case cases[] = {
      {false, "", "Implement the plan."},
      {false, "1. Edit\n2. Test", "Implement the plan.\n\n1. Edit\n2. Test"},
      {true, "1. Edit", fresh + "\n\n1. Edit"},
      {true, "", fresh + "\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(implement_submit_text(c.clear, c.body), c.want) << c.body;
}

}  // namespace
}  // namespace dovek_chat::app::plan_decision
