/*
 * Commits tool results, shell commands, turn closings and token usage to a ChatSession and checks
 * the outcome in memory and, through records(), in what the writer stored. The two sides can
 * differ by design: a started shell command is recorded but adds no message. Usage is a running
 * state, so the order of its commits matters.
 */
#include <gtest/gtest.h>

#include <limits>

#include "dovek-core/session/session_testing.h"
#include "session-store/reader.h"

namespace dovek_core::session {
namespace {

namespace msg = mirel_core::completion::message;
namespace fmt = dovek_session_store::format;
using dovek_execution_contracts::outcome::ToolOutcome;

// One fixture for the commit tests of both files.
using CommitsTest = test_support::SessionTest;
using test_support::records;

TEST_F(CommitsTest, InvalidUtf8FromToolsIsMadeValid) {
  ChatSession s = session_with_writer();
  // Neither \xff nor \xfe can occur in UTF-8, so each becomes its own U+FFFD (EF BF BD): two bad
  // bytes, two marks.
  s.commit_tool_result("c", ToolOutcome::ok(std::string("ok \xff\xfe end")));
  // \xc3 opens a two-byte sequence that "(" cannot continue, so just that byte is replaced and the
  // "(" survives.
  s.record_user_shell_execution({"echo", std::string("\xc3("), fmt::UserShellStatus::Completed, 0});
  const auto& tr = std::get<msg::ToolResult>(s.history[0].user()->content[0]);
  EXPECT_EQ(std::get<msg::Text>(tr.content[0]).text, "ok \xef\xbf\xbd\xef\xbf\xbd end");
  EXPECT_NE(std::get<msg::Text>(s.history[1].user()->content[0]).text.find("\xef\xbf\xbd("), std::string::npos);
  auto items = records(s);
  EXPECT_EQ(items[0].get<fmt::ItemKind::ToolResult>().content, "ok \xef\xbf\xbd\xef\xbf\xbd end");
  auto body = dovek_core::gateway::chat::envelope::encode(s.build_request_with_history({}, false, s.history));
  EXPECT_TRUE(body);
}

TEST_F(CommitsTest, ShellCommandsAndClosings) {
  ChatSession s = session_with_writer();
  ASSERT_TRUE(s.record_user_shell_started("make"));
  EXPECT_TRUE(s.history.empty());
  s.record_user_shell_execution({"make", "done", fmt::UserShellStatus::Failed, std::nullopt});
  EXPECT_EQ(std::get<msg::Text>(s.history[0].user()->content[0]).text,
            "<user_shell_command>\n<command>\nmake\n</command>\n<result status=\"failed\" exit_code=\"none\">\ndone\n"
            "</result>\n</user_shell_command>");
  // The first record is the one written at the start. It already carries the interrupted wording,
  // so a transcript that ends there reads as an interrupted command.
  auto items = records(s);
  EXPECT_EQ(items[0].get<fmt::ItemKind::UserShell>().output, "Command interrupted before completion was recorded.");

  // An empty id list adds nothing; one id adds one tool result, so the call does not stay
  // unanswered.
  s.recover_interrupted_tool_calls({});
  EXPECT_EQ(s.history.size(), 1u);
  s.recover_interrupted_tool_calls({"x"});
  const auto& tr = std::get<msg::ToolResult>(s.history.back().user()->content[0]);
  EXPECT_EQ(std::get<msg::Text>(tr.content[0]).text, "(cancelled: interrupted root-message turn was not resumed)");

  // The turn result becomes an empty string, which is distinct from having no result.
  s.complete_turn_without_assistant();
  EXPECT_EQ(s.turn_result, "");
  EXPECT_EQ(records(s).back().kind(), fmt::ItemKind::TurnComplete);
}

// --- usage

TEST_F(CommitsTest, WireUsage) {
  ChatSession s = session_with_writer();
  // The prompt size is derived as total minus completion, 1000 - 200 = 800, and not taken from the
  // reported 700. A missing cost stays unknown and does not turn into 0.
  s.record_wire_usage({.prompt_tokens = 700,
                       .completion_tokens = 200,
                       .total_tokens = 1000,
                       .cache_creation_input_tokens = std::nullopt,
                       .cache_read_input_tokens = std::nullopt,
                       .cost_micros = std::nullopt});
  EXPECT_EQ(s.usage.last_prompt_tokens, 800u);
  EXPECT_EQ(s.usage.context_tokens, 1000u);
  EXPECT_EQ(s.usage.cost_micros, std::nullopt);
  s.record_wire_usage({.prompt_tokens = 10,
                       .completion_tokens = 1,
                       .total_tokens = 11,
                       .cache_creation_input_tokens = 3,
                       .cache_read_input_tokens = 4,
                       .cost_micros = 5});
  EXPECT_EQ(s.usage.cost_micros, 5u);
  EXPECT_EQ(s.usage.cache_read_tokens, 4u);
  EXPECT_EQ(s.usage.cache_write_tokens, 3u);
  EXPECT_EQ(s.usage.revision, 2u);
  EXPECT_EQ(records(s).back().get<fmt::ItemKind::Usage>(), s.usage);
  // At its maximum the revision stays put; wrapping to 0 would make newer usage look older.
  s.usage.revision = std::numeric_limits<uint64_t>::max();
  s.record_wire_usage({.prompt_tokens = 1,
                       .completion_tokens = 1,
                       .total_tokens = 2,
                       .cache_creation_input_tokens = std::nullopt,
                       .cache_read_input_tokens = std::nullopt,
                       .cost_micros = std::nullopt});
  EXPECT_EQ(s.usage.revision, std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace dovek_core::session
