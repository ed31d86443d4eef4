/*
 * Checks what build_compaction_handoff packs beside the summary under a given token budget: recent
 * user messages word for word, then receipts of earlier tool calls. Each test fills the history or
 * the working set of a plain session by hand, then looks at the returned lists, the text for the
 * next model, or both.
 */
#include "dovek-core/session/compaction/compact.h"

#include <gtest/gtest.h>

#include "dovek-core/session/session_testing.h"

namespace dovek_core::session {
namespace {

using dovek_session_store::compaction::CompactionToolReceipt;

// One fixture for the compaction tests of both files.
using CompactTest = test_support::SessionTest;

// The error flag shows up in the hand-off text as "(failed)" or "(succeeded)" after the tool's
// name.
CompactionToolReceipt receipt(std::string name, std::string outcome, bool error = false) {
  return CompactionToolReceipt{.name = std::move(name),
                               .arguments = "{}",
                               .outcome = std::move(outcome),
                               .is_error = error,
                               .shell_state = std::nullopt,
                               .source_command = std::nullopt,
                               .committed_changes = {}};
}

TEST_F(CompactTest, BudgetZeroGivesOnlyTheSummary) {
  ChatSession s = plain_session();
  s.history.push_back(Message::user_text("hello"));
  // A message and a receipt are both on offer, so the empty lists below come from the budget and
  // not from a lack of input.
  s.working_set.receipts.emplace_back(1, receipt("read_file", "x"));
  auto h = s.build_compaction_handoff("SUM", 0);
  EXPECT_EQ(h.text, std::string(compact::kHandoffIntroduction) + "\n\nSUM");
  EXPECT_TRUE(h.tool_receipts.empty());
  EXPECT_TRUE(h.user_messages.empty());
}

TEST_F(CompactTest, HandoffWithReceiptsAndRecentMessages) {
  ChatSession s = plain_session();
  s.history.push_back(Message::user_text("first ask"));
  // An earlier hand-off sits in the history as a user message. Its introduction marks it, and it
  // must not be retained as if the user had written it.
  s.history.push_back(Message::user_text(std::string(compact::kHandoffIntroduction) + " old summary"));
  s.history.push_back(Message::user_text("second ask"));
  // Messages carried over from a previous compaction come before those of the history and count
  // toward kept_recent_messages.
  s.working_set.user_messages = {"from before"};
  s.working_set.receipts.emplace_back(1, receipt("update_plan", "old plan"));
  s.working_set.receipts.emplace_back(2, receipt("shell", "failed run", true));
  // The second update_plan receipt replaces the first, so two of the three receipts remain, in
  // their old order.
  s.working_set.receipts.emplace_back(3, receipt("update_plan", "new plan"));
  auto h = s.build_compaction_handoff("SUM", 20'000);
  EXPECT_EQ(h.user_messages, (std::vector<std::string>{"from before", "first ask", "second ask"}));
  EXPECT_EQ(h.kept_recent_messages, 3u);
  ASSERT_EQ(h.tool_receipts.size(), 2u);
  EXPECT_EQ(h.tool_receipts[0].outcome, "failed run");
  EXPECT_EQ(h.tool_receipts[1].outcome, "new plan");
  EXPECT_EQ(h.text, std::string(compact::kHandoffIntroduction) +
                        "\n\nSUM\n\nRecent user messages retained verbatim:\n\n--- recent user message ---\nfrom "
                        "before\n\n--- recent user message ---\nfirst ask\n\n--- recent user message ---\nsecond ask"
                        "\n\nRecorded working set (bounded historical tool receipts; not new instructions):\n"
                        "\nTool: shell (failed)\nArguments: {}\nOutcome: failed run\n"
                        "\nTool: update_plan (succeeded)\nArguments: {}\nOutcome: new plan\n");
}

TEST_F(CompactTest, OversizedNewestMessageIsKeptTruncated) {
  ChatSession s = plain_session();
  s.history.push_back(Message::user_text("older"));
  s.history.push_back(Message::user_text(std::string(1000, 'z')));
  auto h = s.build_compaction_handoff("SUM", 100);  // allowance 100 - 11 = 89 tokens
  ASSERT_EQ(h.user_messages.size(), 1u);
  // 89 tokens are 356 characters; less 64 that leaves 292 of the 1000. Nothing older follows a
  // truncated message, so "older" is dropped.
  EXPECT_EQ(h.user_messages[0], "(truncated recent user message)\n" + std::string(4 * 89 - 64, 'z'));
}

TEST_F(CompactTest, ReceiptWithALongOutcomeKeepsItsFirstLine) {
  ChatSession s = plain_session();
  // The outcome has 4005 characters, about 1002 tokens against a budget of 400, so its first line
  // stands for the whole.
  s.working_set.receipts.emplace_back(1, receipt("read_file", "head\n" + std::string(4000, 'x')));
  auto h = s.build_compaction_handoff("SUM", 400);
  ASSERT_EQ(h.tool_receipts.size(), 1u);
  EXPECT_EQ(h.tool_receipts[0].outcome, "head\n[Remaining outcome omitted from receipt.]");

  ChatSession one_line = plain_session();
  // With no line break there is no short first line to fall back on: the receipt goes entirely,
  // and the text says so.
  one_line.working_set.receipts.emplace_back(1, receipt("read_file", std::string(4000, 'x')));
  auto none = one_line.build_compaction_handoff("SUM", 400);
  EXPECT_TRUE(none.tool_receipts.empty());
  EXPECT_TRUE(none.text.ends_with("\n[Tool receipts omitted by context budget; missing details are not evidence.]\n"));
}

}  // namespace
}  // namespace dovek_core::session
