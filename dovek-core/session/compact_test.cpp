/*
 * Checks the compaction steps one by one: cleaning the summary, trimming the prefix, building the
 * handoff within a token budget, and forming the request and the new history. The handoff tests
 * fill history or the working set by hand and then pick a budget that leads to one outcome. Their
 * numbers follow from estimate_tokens, which counts four characters as a token and rounds up, so a
 * change to a reserve or a fixed text in the code can move the expected results.
 */
#include "dovek-core/session/compact.h"

#include <gtest/gtest.h>

#include "dovek-core/session/session_testing.h"
#include "testing/temp_home.h"

namespace dovek_core::session {
namespace {

namespace msg = mirel_core::completion::message;
namespace wire = dovek_core::gateway::wire;
using dovek_session_store::compaction::CompactionToolReceipt;

class CompactTest : public test_support::SessionTest {};

// Builds a receipt with fixed "{}" arguments. Name and error decide how the handoff ranks it, and
// the length of the outcome decides whether it fits.
CompactionToolReceipt receipt(std::string name, std::string outcome, bool error = false) {
  return CompactionToolReceipt{std::move(name), "{}", std::move(outcome), error, std::nullopt, std::nullopt, {}};
}

TEST_F(CompactTest, SummaryAndOverflow) {
  EXPECT_EQ(compact::normalize_summary("  x \n").value(), "x");
  EXPECT_EQ(compact::normalize_summary(" \n").error().to_string(),
            DovekError(DovekError::EmptyCompactionSummary{}).to_string());
  EXPECT_TRUE(compact::is_context_overflow_error(DovekError(DovekError::Api{413, "Prompt Is Too Long"})));
  EXPECT_TRUE(compact::is_context_overflow_error(DovekError(DovekError::Api{400, "context_length_exceeded"})));
  // Here the phrase matches but status 500 is not accepted, and in the next check the status
  // matches but no phrase does; both are needed.
  EXPECT_FALSE(compact::is_context_overflow_error(DovekError(DovekError::Api{500, "prompt is too long"})));
  EXPECT_FALSE(compact::is_context_overflow_error(DovekError(DovekError::Api{400, "bad request"})));
}

TEST_F(CompactTest, TrimPrefix) {
  std::vector<Message> only_first{Message::user_text("a"), Message::assistant_text("b")};
  EXPECT_FALSE(compact::trim_compaction_prefix(only_first));
  EXPECT_EQ(only_first.size(), 2u);
  std::vector<Message> two{Message::user_text("a"), Message::assistant_text("b"), Message::user_text("c")};
  EXPECT_TRUE(compact::trim_compaction_prefix(two));
  EXPECT_EQ(two, std::vector<Message>{Message::user_text("c")});
}

TEST_F(CompactTest, BudgetZeroGivesOnlyTheSummary) {
  ChatSession s = plain_session();
  s.history.push_back(Message::user_text("hello"));
  s.working_set.receipts.emplace_back(1, receipt("read_file", "x"));
  auto h = s.build_compaction_handoff("SUM", 0);
  // Half of 0 leaves no room even for the omission note, so the dropped receipt goes unmentioned.
  EXPECT_EQ(h.text, std::string(compact::kHandoffIntroduction) + "\n\nSUM");
  EXPECT_TRUE(h.tool_receipts.empty());
  EXPECT_TRUE(h.user_messages.empty());
}

TEST_F(CompactTest, HandoffWithReceiptsAndRecentMessages) {
  ChatSession s = plain_session();
  s.history.push_back(Message::user_text("first ask"));
  // This text starts with the handoff introduction, so it counts as an earlier summary and must
  // not be carried over as something the user said.
  s.history.push_back(Message::user_text(std::string(compact::kHandoffIntroduction) + " old summary"));
  s.history.push_back(Message::user_text("second ask"));
  s.working_set.user_messages = {"from before"};
  s.working_set.receipts.emplace_back(1, receipt("update_plan", "old plan"));
  s.working_set.receipts.emplace_back(2, receipt("shell", "failed run", true));
  s.working_set.receipts.emplace_back(3, receipt("update_plan", "new plan"));
  auto h = s.build_compaction_handoff("SUM", 20'000);
  EXPECT_EQ(h.user_messages, (std::vector<std::string>{"from before", "first ask", "second ask"}));
  EXPECT_EQ(h.kept_recent_messages, 3u);
  // Three receipts give two: the newer successful update_plan replaces the older one, and those
  // left are listed oldest first.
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
  // The tail is 292 characters. With the 32-character note line that makes 324, or 81 tokens, and
  // the charge of 8 per message brings it to exactly 89. The loop ends there, so "older" is
  // dropped.
  EXPECT_EQ(h.user_messages[0], "(truncated recent user message)\n" + std::string(4 * 89 - 64, 'z'));
}

TEST_F(CompactTest, ReceiptWithALongOutcomeKeepsItsFirstLine) {
  ChatSession s = plain_session();
  s.working_set.receipts.emplace_back(1, receipt("read_file", "head\n" + std::string(4000, 'x')));
  // A budget of 400 gives the receipts 157 tokens and the first pass 78, far below the roughly
  // 1,000 of the full outcome, so the cut form is used.
  auto h = s.build_compaction_handoff("SUM", 400);
  ASSERT_EQ(h.tool_receipts.size(), 1u);
  EXPECT_EQ(h.tool_receipts[0].outcome, "head\n[Remaining outcome omitted from receipt.]");

  ChatSession one_line = plain_session();
  one_line.working_set.receipts.emplace_back(1, receipt("read_file", std::string(4000, 'x')));
  auto none = one_line.build_compaction_handoff("SUM", 400);
  // With no newline there is no first line to cut back to, so the receipt is dropped and the note
  // stands in for it.
  EXPECT_TRUE(none.tool_receipts.empty());
  EXPECT_TRUE(none.text.ends_with("\n[Tool receipts omitted by context budget; missing details are not evidence.]\n"));
}

TEST_F(CompactTest, CompactionRequestDropsFilesAndAddsThePrompt) {
  ChatSession s = plain_session();
  s.system_prompt = "BASE";
  s.context_blocks = "not sent";
  msg::UserMessage u{{msg::Text{"summarise me"}}};
  u.content.push_back(msg::Document{
      "QUJD", msg::DataFormat::Base64, std::nullopt,
      dovek_formats::json::Value(dovek_formats::json::Object{{"filename", "a.txt"}, {"mime", "text/plain"}})});
  ChatRequest r = s.build_compaction_request({Message{u}});
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[1].content, wire::MessageContent("summarise me\n\n" + std::string(compact::kCompactionPrompt)));
  EXPECT_FALSE(r.tools);
  EXPECT_EQ(r.max_tokens, std::nullopt);
  EXPECT_EQ(compact::kCompactionPrompt.size(), 697u);
}

TEST_F(CompactTest, CompactedHistoryOfASideConversation) {
  ChatSession s = ChatSession::into_side_conversation(plain_session());
  msg::Image img{"QUJD", msg::DataFormat::Base64, msg::ImageMediaType::PNG, std::nullopt};
  s.history.push_back(Message{msg::UserMessage{{msg::Text{"side q"}, img}}});
  s.history.push_back(Message{msg::UserMessage{{msg::ToolResult{"c", std::nullopt, {msg::Text{"r"}}}}}});
  auto main_history = plain_session().compacted_history("H", {img}, true);
  EXPECT_EQ(main_history.history.size(), 1u);
  EXPECT_FALSE(main_history.side_boundary);

  auto side = s.compacted_history("H", {img}, true);
  // The kept question follows the summary and the boundary pair, at index 3. The message that
  // holds just a tool result is dropped, which leaves 4 messages.
  EXPECT_EQ(side.side_boundary, 3u);
  ASSERT_EQ(side.history.size(), 4u);
  EXPECT_EQ(side.history[0], Message::user_text("H"));  // the image went with the kept side message
  EXPECT_EQ(side.history[3], s.history[2]);
  auto manual = s.compacted_history("H", {img}, false);
  EXPECT_EQ(manual.history.size(), 3u);
  // A manual compaction keeps no side messages, so the image has no other copy and stays with the
  // summary text.
  EXPECT_EQ(manual.history[0].user()->content.size(), 2u);
}

}  // namespace
}  // namespace dovek_core::session
