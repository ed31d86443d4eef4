/*
 * Exercises two operations on a session with a transcript file: finding the history index of a
 * turn by its id, and cutting the history back to a number of messages. Tests fill the file
 * through the session or append raw lines to it, then compare the history in memory with the items
 * read back. Both operations depend on which stored lines count as messages, so many cases mix in
 * records that do not. State such as usage, goals and receipts is checked after a cut as well.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "dovek-core/session/history.h"
#include "dovek-core/session/session_testing.h"
#include "fs/file.h"
#include "session-store/reader.h"
#include "testing/temp_home.h"

namespace dovek_core::session {
namespace {

namespace msg = mirel_core::completion::message;
namespace fmt = dovek_session_store::format;
using dovek_execution_contracts::outcome::ToolOutcome;

class TruncateTest : public test_support::SessionTest {
 protected:
  std::vector<fmt::SessionItem> records(const ChatSession& s) {
    // The largest possible bound leaves no item out. The result is used unchecked, so the
    // transcript must be readable at this point.
    return dovek_session_store::reader::load_before(s.writer->path(), std::numeric_limits<uint64_t>::max())->items;
  }
  // Each call adds two messages, so the second turn of a fresh session starts at index 2.
  void turn(ChatSession& s, const std::string& id, const std::string& text) {
    s.writer->begin_turn(id, 1);
    s.append_user_message(UserInput::text_only(text));
    s.commit_assistant("re " + text, {}, {}, false, nullptr);
  }
};

TEST_F(TruncateTest, TurnIndexes) {
  ChatSession s = session_with_writer();
  // An unknown turn is a successful lookup without an index, not an error, even before anything
  // was written.
  EXPECT_EQ(s.history_index_of_turn("t1").value(), std::nullopt);
  turn(s, "t1", "a");
  turn(s, "t2", "b");
  EXPECT_EQ(s.history_index_of_turn("t2").value(), 2u);
  EXPECT_EQ(s.history_index_of_turn("nope").value(), std::nullopt);

  // The compaction leaves one message in front of the next turn. So t3 is found at index 1, and t1
  // no longer has a place in the history although it was written earlier.
  s.commit_compaction(dovek_session_store::compaction::CompactionTrigger::Manual, "sum", "handoff", {}, 4, 0,
                      std::nullopt, std::nullopt);
  turn(s, "t3", "c");
  EXPECT_EQ(s.history_index_of_turn("t3").value(), 1u);
  EXPECT_EQ(s.history_index_of_turn("t1").value(), std::nullopt);
}

TEST_F(TruncateTest, UserLineWithoutTurnIdIsFoundByItsOffset) {
  ChatSession s = session_with_writer();
  ASSERT_TRUE(s.writer->materialize());
  // Read before the append, because the file's present length is where the user line will start.
  // No turn was begun, so that offset is the only name the line has.
  uint64_t offset = *s.writer->saved_len();
  s.append_user_message(UserInput::text_only("x"));
  EXPECT_EQ(s.history_index_of_turn("record-" + std::to_string(offset)).value(), 0u);
}

// The text passed in continues the object opened here, so it has to begin with a comma if it adds
// a field. The closing brace and line break are supplied.
std::string ts_line(const std::string& rest) { return R"({"ts":"2026-01-01T00:00:00Z")" + rest + "}\n"; }

// Lines are decoded whole, as the session store reads them: a line whose record does not conform
// anywhere counts for nothing, although only its kind and turn id are used.
TEST_F(TruncateTest, OnlyConformingLinesCount) {
  ChatSession s = session_with_writer();
  ASSERT_TRUE(s.writer->materialize());
  const std::string user = R"(,"kind":"user","data":{"text":"u","agent_messages":[]})";
  std::string one = ts_line(user);
  // Without its line break the first object shares a line with the second, and two valid objects
  // on one line do not make a valid record.
  one.pop_back();
  const std::string two_objects = one + " " + one + "\n";
  // The flag says whether the line adds a message. Four of them do, so the turn "last" is expected
  // at index 3. The recency value 9223372036854775808 is one more than a signed 64-bit integer can
  // hold, while -1 and an unknown key are accepted.
  const std::vector<std::pair<std::string, bool>> lines = {
      {ts_line(R"(,"turn_id":"t","data":{"text":"u","agent_messages":[]},"kind":"user")"), true},  // data first
      {ts_line(R"(,"turn_id":null,"kind":"assistant","data":{"text":"a"})"), true},
      {ts_line(R"(,"kind":"user","data":{"text":"u"})"), false},  // agent_messages missing
      {R"({"kind":"assistant","data":{"text":"a"}})"
       "\n",
       false},  // no ts
      {ts_line(R"(,"kind":"assistant","data":{"text":"a","tool_calls":null})"), false},
      {ts_line(R"(,"kind":"assistant","data":{"text":"a","reasoning":[{"content":[{"type":"bogus"}]}]})"), false},
      {ts_line(R"(,"kind":"tool_result","data":{"call_id":"c","content":"x","spool":{"path":"p","head_bytes":-1,)"
               R"("tail_bytes":0,"total_bytes":1}})"),
       false},
      {ts_line(R"(,"recency_at_unix_ms":9223372036854775808)" + user), false},
      {ts_line(R"(,"recency_at_unix_ms":-1,"extra":1)" + user), true},
      {ts_line(user + R"(,"kind":"user")"), false},  // a second kind
      {two_objects, false},
      {"   \n", false},
      {ts_line(R"(,"kind":"turn_complete")"), false},  // decodes, adds no message
      {ts_line(R"(,"kind":"user")"), false},
      {ts_line(R"(,"turn_id":"last")" + user), true},
  };
  size_t messages = 0;
  {
    // The lines go straight into the file, past the writer. The inner scope closes the stream, so
    // everything is flushed before the lookup reads it.
    std::ofstream out(s.writer->path(), std::ios::app);
    for (const auto& [line, counts] : lines) {
      out << line;
      // The flag adds 1 or 0.
      messages += counts;
    }
  }
  EXPECT_EQ(s.history_index_of_turn("t").value(), 0u);
  EXPECT_EQ(s.history_index_of_turn("last").value(), messages - 1);
}

// A line that is not UTF-8 fails the scan: the turn lookup reports it, and truncation leaves the
// file alone.
TEST_F(TruncateTest, InvalidUtf8FailsTheScan) {
  ChatSession s = session_with_writer();
  s.append_user_message(UserInput::text_only("one"));
  s.commit_assistant("two", {}, {}, false, nullptr);
  {
    std::ofstream out(s.writer->path(), std::ios::app);
    // The byte 0xff cannot occur in UTF-8; the line is otherwise well-formed JSON, so only the
    // encoding can fail.
    out << "{\"ts\":\"x\xff\"}\n";
  }
  auto size = std::filesystem::file_size(s.writer->path());
  // No turn t1 was begun. A readable file would give an empty result, so the error shows that the
  // scan itself failed.
  auto found = s.history_index_of_turn("t1");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "stream did not contain valid UTF-8");
  // The history in memory is still cut to one message, while the file keeps its size.
  s.truncate_to(1);
  EXPECT_EQ(s.history.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(s.writer->path()), size);
}

TEST_F(TruncateTest, CutKeepsStateRecordsAfterTheLastKeptMessage) {
  ChatSession s = session_with_writer();
  s.append_user_message(UserInput::text_only("one"));
  s.commit_assistant("two", {}, {}, false, nullptr);
  s.record_wire_usage({10, 1, 11, std::nullopt, std::nullopt, std::nullopt});
  s.complete_turn_without_assistant();  // turn_complete: state
  s.history.pop_back();                 // (complete_turn adds no message)
  s.append_user_message(UserInput::text_only("three"));
  s.commit_assistant("", {}, {msg::ToolCall{"c", {"shell", {}}, std::nullopt, std::nullopt, std::nullopt}}, false,
                     nullptr);
  // A result this long is kept in a spool file of its own, and the record refers to it by path.
  // That gives the cut something to delete outside the transcript.
  s.commit_tool_result("c", ToolOutcome::ok(std::string(50'000, 's')));
  auto spool = records(s).back().get<fmt::ItemKind::ToolResult>().spool;
  ASSERT_TRUE(spool);
  auto spool_file = s.writer->spool_dir() / spool->path;
  ASSERT_TRUE(std::filesystem::exists(spool_file));

  s.truncate_to(2);
  EXPECT_EQ(s.history.size(), 2u);
  // The only receipt belongs to the tool result behind the cut, so it goes with it.
  EXPECT_TRUE(s.working_set.receipts.empty());
  auto items = records(s);
  std::vector<fmt::ItemKind> kinds;
  for (const auto& i : items) kinds.push_back(i.kind());
  // The two messages, the usage and turn_complete records after them, and the usage snapshot
  // persisted by the truncation.
  EXPECT_EQ(kinds, (std::vector<fmt::ItemKind>{fmt::ItemKind::User, fmt::ItemKind::Assistant, fmt::ItemKind::Usage,
                                               fmt::ItemKind::TurnComplete, fmt::ItemKind::Usage}));
  EXPECT_FALSE(std::filesystem::exists(spool_file));
  // The prompt count of the usage recorded before the cut is still known afterwards.
  EXPECT_EQ(s.usage.last_prompt_tokens, 10u);
  EXPECT_EQ(s.usage.revision, 2u);
}

TEST_F(TruncateTest, ExactCountKeepsATrailingGoalRecord) {
  ChatSession s = session_with_writer();
  s.append_user_message(UserInput::text_only("one"));
  s.commit_assistant("two", {}, {}, false, nullptr);
  ASSERT_TRUE(s.create_goal("keep me", std::nullopt, true));
  // A message that never reached the file.
  s.history.push_back(Message::user_text("in memory only"));
  // The history holds three messages and the file two. Memory has to lose one, while the file has
  // none to give up, so the goal record behind its last message must stay.
  s.truncate_to(2);
  auto items = records(s);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items.back().kind(), fmt::ItemKind::GoalSet);
  ASSERT_TRUE(s.goal);
  EXPECT_EQ(s.goal->objective, "keep me");
}

TEST_F(TruncateTest, CountZeroEmptiesEverything) {
  ChatSession s = session_with_writer();
  // Set by hand, to show that emptying the session clears the kept user messages along with the
  // receipts.
  s.working_set.user_messages = {"old"};
  s.commit_assistant("", {}, {msg::ToolCall{"c", {"t", {}}, std::nullopt, std::nullopt, std::nullopt}}, false, nullptr);
  s.commit_tool_result("c", ToolOutcome::ok("r"));
  ASSERT_EQ(s.working_set.receipts.size(), 1u);
  s.truncate_to(5);  // not below the length: nothing at all
  EXPECT_EQ(s.history.size(), 2u);
  s.truncate_to(0);
  EXPECT_TRUE(s.history.empty());
  EXPECT_TRUE(s.working_set.receipts.empty());
  EXPECT_TRUE(s.working_set.user_messages.empty());
  EXPECT_TRUE(records(s).empty());
}

TEST_F(TruncateTest, ShellStartedAndFinishedCountOnce) {
  ChatSession s = session_with_writer();
  s.writer->begin_turn("sh", 1);
  // Start and finish are two calls for one command and stand for one message. Counted separately
  // they would put t2 at index 2 instead of 1, and a cut to one message would end between them.
  ASSERT_TRUE(s.record_user_shell_started("ls"));
  s.record_user_shell_execution({"ls", "a", fmt::UserShellStatus::Completed, 0});
  s.writer->begin_turn("t2", 1);
  s.append_user_message(UserInput::text_only("next"));
  EXPECT_EQ(s.history_index_of_turn("t2").value(), 1u);
  s.truncate_to(1);
  EXPECT_EQ(records(s).size(), 1u);
  EXPECT_EQ(s.history.size(), 1u);
}

TEST_F(TruncateTest, RollbackUser) {
  ChatSession s = session_with_writer();
  s.append_user_message(UserInput::text_only("one"));
  s.commit_assistant("two", {}, {}, false, nullptr);
  s.append_user_message(UserInput::text_only("withdrawn"));
  // Takes the last user message out of both the history and the file and resets the flag that it
  // was appended.
  s.rollback_user();
  EXPECT_EQ(s.history.size(), 2u);
  EXPECT_FALSE(s.turn_user_appended);
  EXPECT_EQ(records(s).size(), 2u);

  ChatSession empty = plain_session();
  empty.usage.revision = 1;
  empty.usage.context_tokens = 5;
  // With no message to withdraw, the call still raises the usage revision and drops the context
  // token count.
  empty.rollback_user();
  EXPECT_EQ(empty.usage.revision, 2u);
  EXPECT_FALSE(empty.usage.context_tokens);
}

}  // namespace
}  // namespace dovek_core::session
