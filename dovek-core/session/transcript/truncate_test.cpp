#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dovek-core/session/transcript/history.h"
#include "dovek-core/session/transcript/truncate_testing.h"
#include "fs/file.h"
#include "session-store/reader.h"
#include "testing/memory_room.h"
#include "testing/temp_home.h"

namespace dovek_core::session {
namespace {

namespace msg = mirel_core::completion::message;
namespace fmt = dovek_session_store::format;
using test_support::TruncateTest;

TEST_F(TruncateTest, TurnIndexes) {
  ChatSession s = session_with_writer();
  EXPECT_EQ(s.history_index_of_turn("t1").value(), std::nullopt);
  turn(s, "t1", "a");
  turn(s, "t2", "b");
  EXPECT_EQ(s.history_index_of_turn("t2").value(), 2u);
  EXPECT_EQ(s.history_index_of_turn("nope").value(), std::nullopt);

  s.commit_compaction(dovek_session_store::compaction::CompactionTrigger::Manual, "sum", "handoff", {}, 4, 0,
                      /*prompt_tokens_before=*/std::nullopt, /*prompt_tokens_after=*/std::nullopt);
  turn(s, "t3", "c");
  EXPECT_EQ(s.history_index_of_turn("t3").value(), 1u);
  EXPECT_EQ(s.history_index_of_turn("t1").value(), std::nullopt);
}

TEST_F(TruncateTest, UserLineWithoutTurnIdIsFoundByItsOffset) {
  ChatSession s = session_with_writer();
  ASSERT_TRUE(s.writer->materialize());
  uint64_t offset = *s.writer->saved_len();
  s.append_user_message(UserInput::text_only("x"));
  EXPECT_EQ(s.history_index_of_turn("record-" + std::to_string(offset)).value(), 0u);
}

std::string ts_line(const std::string& rest) { return R"({"ts":"2026-01-01T00:00:00Z")" + rest + "}\n"; }

// Lines are decoded whole, as the session store reads them: a line whose record does not conform
// anywhere counts for nothing, although only its kind and turn id are used.
TEST_F(TruncateTest, OnlyConformingLinesCount) {
  ChatSession s = session_with_writer();
  ASSERT_TRUE(s.writer->materialize());
  const std::string user = R"(,"kind":"user","data":{"text":"u","agent_messages":[]})";
  std::string one = ts_line(user);
  one.pop_back();
  const std::string two_objects = one + " " + one + "\n";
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
    std::ofstream out(s.writer->path(), std::ios::app);
    for (const auto& [line, counts] : lines) {
      out << line;
      messages += counts;
    }
  }
  EXPECT_EQ(s.history_index_of_turn("t").value(), 0u);
  EXPECT_EQ(s.history_index_of_turn("last").value(), messages - 1);
}

// A line that is not UTF-8 counts for nothing, as any line that does not decode: the turn lookup
// goes past it, and a cut before it takes the damaged tail away with the messages it drops.
TEST_F(TruncateTest, ALineThatIsNotUtf8CountsForNothing) {
  ChatSession s = session_with_writer();
  s.append_user_message(UserInput::text_only("one"));
  auto kept = std::filesystem::file_size(s.writer->path());
  s.commit_assistant("two", {}, {}, /*stopped_early=*/false, /*dispatch=*/nullptr);
  {
    std::ofstream out(s.writer->path(), std::ios::app);
    out << "{\"ts\":\"x\xff\"}\n";
  }
  turn(s, "t2", "three");
  EXPECT_EQ(s.history_index_of_turn("t2").value(), 2u);
  s.truncate_to(1);
  EXPECT_EQ(s.history.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(s.writer->path()), kept);
  auto reloaded = dovek_session_store::reader::load_before(s.writer->path(), UINT64_MAX);
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  EXPECT_EQ(reloaded->items.size(), 1u);
}

// The address space a sanitizer reserves leaves no room for a limit on it.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A line that cannot be a record counts for nothing and is not held: a sparse run of zero bytes
// and a run of blanks, each far larger than the memory left, are walked past by the turn lookup
// and by a cut.
TEST_F(TruncateTest, HugeLinesThatAreNoRecordsAreNotHeld) {
  constexpr uintmax_t kRun = uintmax_t{48} << 20;
  ChatSession s = session_with_writer();
  turn(s, "t1", "one");
  const auto path = s.writer->path();
  std::filesystem::resize_file(path, std::filesystem::file_size(path) + kRun);
  { std::ofstream(path, std::ios::app | std::ios::binary) << "\n" << std::string(kRun, ' ') << "\t\n"; }
  const auto kept = std::filesystem::file_size(path);
  turn(s, "t2", "two");
  EXPECT_EQ(dovek_testing::within_memory_room(
                [&] {
                  auto at = s.history_index_of_turn("t2");
                  if (!at || *at != 2u) return false;
                  s.truncate_to(2);
                  return s.history.size() == 2 && std::filesystem::file_size(path) == kept;
                },
                rlim_t{16} << 20),
            "held");
}
#endif

}  // namespace
}  // namespace dovek_core::session
