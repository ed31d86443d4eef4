/*
 * Checks that a session rebuilt from its transcript file equals the live one that wrote it. Each
 * test drives a ChatSession through the calls of a conversation, reloads the file at the writer's
 * path and compares the rebuilt messages and state with what the live object still holds. The live
 * session is thus the expected value, so a change that alters both sides alike goes unnoticed by
 * the whole-history comparisons.
 */
#include "dovek-core/session/transcript/history.h"

#include <gtest/gtest.h>

#include <limits>

#include "dovek-core/session/session_testing.h"
#include "formats/json_value.h"
#include "session-store/reader.h"
#include "testing/images.h"
#include "testing/temp_home.h"

namespace dovek_core::session {
namespace {

namespace msg = mirel_core::completion::message;
namespace fmt = dovek_session_store::format;
using dovek_execution_contracts::outcome::ToolOutcome;
using dovek_formats::json::Value;

// One fixture for the history tests of both files.
using HistoryTest = test_support::SessionTest;

// The id is fixed, so two reasoning blocks made here differ in their text alone.
msg::Reasoning reasoning(std::string text) {
  msg::Reasoning r;
  r.id = "r1";
  r.content.push_back(
      dovek_session_store::content::ReasoningPart{dovek_session_store::content::ReasoningTextPart{text, std::nullopt}});
  return r;
}

// The largest possible bound leaves no record out. A failed load makes value() throw, which fails
// the test at this point.
dovek_session_store::reader::LoadedSession reload(const ChatSession& s) {
  return dovek_session_store::reader::load_before(s.writer->path(), std::numeric_limits<uint64_t>::max()).value();
}

TEST_F(HistoryTest, ResumedSessionRebuildsTheHistoryThatWroteIt) {
  ChatSession live = session_with_writer();
  UserInput in = UserInput::text_only("look at this");
  in.images.push_back({dovek_testing::png_image(3, 2), "image/png", fmt::ImageDetail::High});
  in.skill_contexts.push_back({"lint", "/skills/lint", "run the linter"});
  ASSERT_TRUE(live.append_user_message(std::move(in)));

  msg::ToolCall call{"call_1", {"read_file", Value(dovek_formats::json::Object{{"path", "a.txt"}})}};
  live.commit_assistant("reading", {reasoning("think")}, {call}, /*stopped_early=*/false, /*dispatch=*/nullptr);
  ToolOutcome out = ToolOutcome::ok("line one\nline two");
  out.images.push_back(
      {"image/jpeg", dovek_execution_contracts::outcome::share(dovek_testing::jpeg_image(2, 2)), std::nullopt});
  out.committed_changes = {"a.txt"};
  live.commit_tool_result("call_1", out);
  live.record_user_shell_execution({"ls", "a.txt\n", fmt::UserShellStatus::Completed, 0});
  // Answers call_1 a second time: whatever the live history makes of a repeated result, the replay
  // must make the same of it.
  live.commit_tool_result("call_1", ToolOutcome::error(std::string(70'000, 'x')));  // spooled
  live.commit_assistant("done", {reasoning("more")}, {}, /*stopped_early=*/false, /*dispatch=*/nullptr);
  live.record_wire_usage({.prompt_tokens = 1000,
                          .completion_tokens = 200,
                          .total_tokens = 1200,
                          .cache_creation_input_tokens = std::nullopt,
                          .cache_read_input_tokens = 50,
                          .cost_micros = 7});
  ASSERT_TRUE(live.create_goal("ship it", 5000, /*refuse_unfinished=*/true));

  auto resumed = ChatSession::resume(config, "token", reload(live));
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_EQ(resumed->history, live.history);
  EXPECT_EQ(resumed->working_set, live.working_set);
  EXPECT_EQ(resumed->usage, live.usage);
  EXPECT_EQ(resumed->goal, live.goal);
  EXPECT_EQ(resumed->model, live.model);
  EXPECT_EQ(resumed->purpose, SessionPurpose::Dovek);
  // Resuming attaches no writer and resets the effort, so these two are checked for absence
  // instead of against the live session.
  EXPECT_FALSE(resumed->writer.has_value());
  EXPECT_FALSE(resumed->effort.has_value());
}

TEST_F(HistoryTest, ModelSwitchStripsReasoningOnlyBeforeIt) {
  ChatSession live = session_with_writer();
  live.append_user_message(UserInput::text_only("a"));
  live.commit_assistant("", {reasoning("before")}, {}, /*stopped_early=*/false, /*dispatch=*/nullptr);
  ASSERT_TRUE(live.switch_model("other-model"));
  live.commit_assistant("after", {reasoning("kept")}, {}, /*stopped_early=*/false, /*dispatch=*/nullptr);
  auto restored = history::restore(reload(live));
  ASSERT_EQ(restored.size(), 3u);
  // Stripping leaves an assistant message with empty text and does not drop it, so the positions
  // of later messages hold.
  EXPECT_EQ(restored[1], Message::assistant_text(""));
  // The reply after the switch keeps both parts, its reasoning and its text.
  EXPECT_EQ(restored[2].assistant()->content.size(), 2u);
  EXPECT_EQ(restored, live.history);
}

}  // namespace
}  // namespace dovek_core::session
