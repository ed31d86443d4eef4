/*
 * Checks where truncate_to places its cut and what rollback_user withdraws. The tests write a
 * transcript through ordinary session calls, shorten the conversation, then compare the history
 * and usage in memory with the records read back from the file. Both sides matter, because the
 * session trims memory first and afterwards reloads from the shortened file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dovek-core/session/transcript/history.h"
#include "dovek-core/session/transcript/truncate_testing.h"
#include "fs/file.h"
#include "testing/temp_home.h"

namespace dovek_core::session {
namespace {

namespace msg = mirel_core::completion::message;
namespace fmt = dovek_session_store::format;
using dovek_execution_contracts::outcome::ToolOutcome;
using test_support::TruncateTest;

TEST_F(TruncateTest, CutKeepsStateRecordsAfterTheLastKeptMessage) {
  ChatSession s = session_with_writer();
  s.append_user_message(UserInput::text_only("one"));
  s.commit_assistant("two", {}, {}, /*stopped_early=*/false, /*dispatch=*/nullptr);
  s.record_wire_usage({.prompt_tokens = 10,
                       .completion_tokens = 1,
                       .total_tokens = 11,
                       .cache_creation_input_tokens = std::nullopt,
                       .cache_read_input_tokens = std::nullopt,
                       .cost_micros = std::nullopt});
  s.complete_turn_without_assistant();  // turn_complete: state
  s.history.pop_back();                 // (complete_turn adds no message)
  s.append_user_message(UserInput::text_only("three"));
  s.commit_assistant("", {},
                     {msg::ToolCall{.id = "c",
                                    .function = {"shell", {}},
                                    .call_id = std::nullopt,
                                    .signature = std::nullopt,
                                    .additional_params = std::nullopt}},
                     /*stopped_early=*/false, /*dispatch=*/nullptr);
  // 50,000 bytes are enough to send the output to a spool file; the assertion below confirms it,
  // as the later check for the file's removal would otherwise prove nothing.
  s.commit_tool_result("c", ToolOutcome::ok(std::string(50'000, 's')));
  auto spool = records(s).back().get<fmt::ItemKind::ToolResult>().spool;
  ASSERT_TRUE(spool);
  auto spool_file = s.writer->spool_dir() / spool->path;
  ASSERT_TRUE(std::filesystem::exists(spool_file));

  // The cut first falls at the end of "two", then moves past the two state records to the start of
  // "three".
  s.truncate_to(2);
  EXPECT_EQ(s.history.size(), 2u);
  EXPECT_TRUE(s.working_set.receipts.empty());
  auto items = records(s);
  std::vector<fmt::ItemKind> kinds;
  for (const auto& i : items) kinds.push_back(i.kind());
  // The two messages, the usage and turn_complete records after them, and the usage snapshot
  // persisted by the truncation.
  EXPECT_EQ(kinds, (std::vector<fmt::ItemKind>{fmt::ItemKind::User, fmt::ItemKind::Assistant, fmt::ItemKind::Usage,
                                               fmt::ItemKind::TurnComplete, fmt::ItemKind::Usage}));
  EXPECT_FALSE(std::filesystem::exists(spool_file));
  // truncate_to clears this value and then recovers it from the usage record that survived the
  // cut.
  EXPECT_EQ(s.usage.last_prompt_tokens, 10u);
  // The revision was 1 before the cut, and the cut adds one.
  EXPECT_EQ(s.usage.revision, 2u);
}

// Covers a file holding no more messages than are kept: the cut goes to the end of the file, not
// to the end of the last message.
TEST_F(TruncateTest, ExactCountKeepsATrailingGoalRecord) {
  ChatSession s = session_with_writer();
  s.append_user_message(UserInput::text_only("one"));
  s.commit_assistant("two", {}, {}, /*stopped_early=*/false, /*dispatch=*/nullptr);
  ASSERT_TRUE(s.create_goal("keep me", /*token_budget=*/std::nullopt, /*refuse_unfinished=*/true));
  // A message that never reached the file.
  s.history.push_back(Message::user_text("in memory only"));
  // Memory has three messages and the file two. Without the extra one the length check would
  // return at once, and the file would not be looked at.
  s.truncate_to(2);
  auto items = records(s);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items.back().kind(), fmt::ItemKind::GoalSet);
  // The goal is read back from the file after the cut, so it survives only if its record does.
  ASSERT_TRUE(s.goal);
  EXPECT_EQ(s.goal->objective, "keep me");
}

TEST_F(TruncateTest, CountZeroEmptiesEverything) {
  ChatSession s = session_with_writer();
  // Set by hand because only a cut to zero clears these messages; any other count leaves them
  // alone.
  s.working_set.user_messages = {"old"};
  s.commit_assistant("", {},
                     {msg::ToolCall{.id = "c",
                                    .function = {"t", {}},
                                    .call_id = std::nullopt,
                                    .signature = std::nullopt,
                                    .additional_params = std::nullopt}},
                     /*stopped_early=*/false, /*dispatch=*/nullptr);
  s.commit_tool_result("c", ToolOutcome::ok("r"));
  ASSERT_EQ(s.working_set.receipts.size(), 1u);
  s.truncate_to(5);  // not below the length: nothing at all
  EXPECT_EQ(s.history.size(), 2u);
  s.truncate_to(0);
  EXPECT_TRUE(s.history.empty());
  EXPECT_TRUE(s.working_set.receipts.empty());
  EXPECT_TRUE(s.working_set.user_messages.empty());
  // No usage snapshot is written either, since no usage was recorded and the revision is still 0.
  EXPECT_TRUE(records(s).empty());
}

// The start and the end of a shell run share the turn id "sh", and the second line is classed as
// repeated. The next user message therefore has index 1, not 2.
TEST_F(TruncateTest, ShellStartedAndFinishedCountOnce) {
  ChatSession s = session_with_writer();
  s.writer->begin_turn("sh", 1);
  ASSERT_TRUE(s.record_user_shell_started("ls"));
  s.record_user_shell_execution({"ls", "a", fmt::UserShellStatus::Completed, 0});
  s.writer->begin_turn("t2", 1);
  s.append_user_message(UserInput::text_only("next"));
  EXPECT_EQ(s.history_index_of_turn("t2").value(), 1u);
  // The repeated line also moves the cut to its own end, so the finished run is kept whole, and
  // reading it back gives one record.
  s.truncate_to(1);
  EXPECT_EQ(records(s).size(), 1u);
  EXPECT_EQ(s.history.size(), 1u);
}

TEST_F(TruncateTest, RollbackUser) {
  ChatSession s = session_with_writer();
  s.append_user_message(UserInput::text_only("one"));
  s.commit_assistant("two", {}, {}, /*stopped_early=*/false, /*dispatch=*/nullptr);
  s.append_user_message(UserInput::text_only("withdrawn"));
  // Withdraws "withdrawn" from both memory and file, leaving two messages in each.
  s.rollback_user();
  EXPECT_EQ(s.history.size(), 2u);
  EXPECT_FALSE(s.turn_user_appended);
  EXPECT_EQ(records(s).size(), 2u);

  ChatSession empty = plain_session();
  // Covers an empty history, where there is no message to remove. The revision is set by hand
  // because the usage step is skipped at 0; here it goes from 1 to 2 and the context size is
  // dropped.
  empty.usage.revision = 1;
  empty.usage.context_tokens = 5;
  empty.rollback_user();
  EXPECT_EQ(empty.usage.revision, 2u);
  EXPECT_FALSE(empty.usage.context_tokens);
}

}  // namespace
}  // namespace dovek_core::session
