/*
 * Checks how persisted JSONL is read line by line, by writing literal bytes to a temporary file
 * and reading them back through a buffered reader. read_line reports the raw outcome, complete,
 * incomplete or end, while next_line and read_line_within give it a meaning: the first turns a cut
 * last line into an error, the second into a plain end. Errors are compared by message text, so
 * rewording one breaks these tests. The reader keeps its position between calls, and several cases
 * depend on where a call leaves it.
 */
#include "dovek-app-server/jsonl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fs/file.h"
#include "testing/temp_home.h"

namespace dovek_app_server::jsonl {
namespace {

using dovek_session_store::read::kMaxLineBytes;

// Ends in a line feed that counts towards its size: HeaderTable drops that one byte to get an
// incomplete line, and expects the reader to stand at exactly this size after a good header.
constexpr std::string_view kHeader =
    R"({"ts":"2024-05-01T12:30:00.12Z","kind":"meta","data":{"profile":"ask","forked_from":"s0","id":"s1","owner_account_id":"acct","model_provider":"openai","model":"gpt","cli_version":"0.1.0","created_at":1714566600,"cwd":"/work/tree","subagent":{"root_session_id":"r1","child_id":"c1","task_name":"review"}}})"
    "\n";
constexpr std::string_view kGoal = R"({"ts":"2024-05-01T12:30:00.12Z","kind":"goal_turn","data":{"text":"go"}})"
                                   "\n";

// A file holding `bytes`, opened for reading, with a reader that hands out at most `limit` bytes.
class Transcript {
 public:
  explicit Transcript(std::string_view bytes, uint64_t limit = UINT64_MAX) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is opened for reading.
    std::ofstream(dir_.path() / "t.jsonl", std::ios::binary) << bytes;
    fd_ = dovek_fs::file::open_read(dir_.path() / "t.jsonl").value();
    reader_.emplace(fd_.get(), 0, limit);
  }
  dovek_fs::buffered::BufferedReader& reader() { return *reader_; }

 private:
  dovek_testing::TempDir dir_;
  dovek_fs::file::Fd fd_;
  // Built from the descriptor fd_ holds, so it is declared after fd_ and destroyed before it.
  std::optional<dovek_fs::buffered::BufferedReader> reader_;
};

template <class T>
std::string outcome(const std::expected<T, ReadError>& r) {
  return r ? std::string("ok") : r.error().message();
}

// A goal line of exactly `total` bytes, its line feed included.
std::string goal_line_of(size_t total) {
  std::string head = R"({"ts":"2024-05-01T12:30:00.12Z","kind":"goal_turn","data":{"text":")";
  std::string tail = "\"}}\n";
  // total must be at least the head and tail together, since the unsigned subtraction would
  // otherwise wrap to a huge count.
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

TEST(JsonlLines, RawOutcomes) {
  // Starts with stale text to show that read_line replaces the buffer instead of appending to it.
  std::string buffer = "left over";
  Transcript t(std::string(kGoal) + "{\"partial");
  EXPECT_EQ(read_line(t.reader(), buffer).value(), LineRead::Complete);
  EXPECT_EQ(buffer, kGoal);
  EXPECT_EQ(read_line(t.reader(), buffer).value(), LineRead::Incomplete);
  EXPECT_EQ(buffer, "{\"partial");
  EXPECT_EQ(read_line(t.reader(), buffer).value(), LineRead::End);
  EXPECT_TRUE(buffer.empty());
}

TEST(JsonlLines, LineLimitCountsTheLineFeed) {
  std::string buffer;
  {
    Transcript t(goal_line_of(kMaxLineBytes));
    auto line = next_line(t.reader(), buffer);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(buffer.size(), kMaxLineBytes);
  }
  {
    Transcript t(goal_line_of(kMaxLineBytes + 1));
    const std::string cut = "invalid persisted session data: oversized or incomplete JSONL line";
    EXPECT_EQ(outcome(read_line(t.reader(), buffer)), cut);
  }
  for (auto read : {&next_line, &read_line_within}) {
    Transcript t(goal_line_of(kMaxLineBytes + 1));
    EXPECT_EQ(outcome(read(t.reader(), buffer)), "invalid persisted session data: oversized or incomplete JSONL line");
  }
}

TEST(JsonlLines, HeaderTable) {
  struct Case {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"", "invalid persisted session data: missing session header"},
      {std::string(kGoal), "invalid persisted session data: missing session header"},
      {std::string(kHeader.substr(0, kHeader.size() - 1)),
       "invalid persisted session data: oversized or incomplete JSONL line"},
      {"not json\n", "malformed persisted JSON"},
      {std::string(kHeader) + std::string(kGoal), "ok"},
  };
  for (const auto& c : cases) {
    Transcript t(c.bytes);
    std::string buffer;
    auto header = read_header(t.reader(), buffer);
    EXPECT_EQ(outcome(header), c.expected) << c.bytes;
    if (header) {
      EXPECT_EQ(t.reader().position(), kHeader.size());
    }
  }
}

TEST(JsonlLines, CutLastLineFailsForwardButEndsASnapshot) {
  std::string bytes = std::string(kGoal) + std::string(kGoal.substr(0, 20));
  std::string buffer;
  {
    Transcript t(bytes);
    ASSERT_TRUE(next_line(t.reader(), buffer).value());
    EXPECT_EQ(outcome(next_line(t.reader(), buffer)),
              "invalid persisted session data: oversized or incomplete JSONL line");
  }
  {
    Transcript t(bytes);
    ASSERT_TRUE(read_line_within(t.reader(), buffer).value());
    // value() would throw on an error, so this also proves that the cut line is not reported as
    // one.
    EXPECT_FALSE(read_line_within(t.reader(), buffer).value());
  }
}

TEST(JsonlLines, BudgetEndingAtOrBeforeALineFeed) {
  std::string bytes = std::string(kGoal) + std::string(kGoal);
  std::string buffer;
  {
    Transcript t(bytes, kGoal.size());
    EXPECT_TRUE(read_line_within(t.reader(), buffer).value());
    EXPECT_FALSE(read_line_within(t.reader(), buffer).value());
  }
  {
    // One byte short, the limit hides the line feed: no line comes back, yet the reader has used
    // up the whole budget.
    Transcript t(bytes, kGoal.size() - 1);
    EXPECT_FALSE(read_line_within(t.reader(), buffer).value());
    EXPECT_EQ(t.reader().position(), kGoal.size() - 1);
  }
}

TEST(JsonlLines, MalformedLineLeavesTheReaderAfterIt) {
  Transcript t("{not json}\n" + std::string(kGoal));
  std::string buffer;
  EXPECT_EQ(outcome(next_line(t.reader(), buffer)), "malformed persisted JSON");
  // The bad line was consumed through its line feed, so this call starts at the goal line.
  auto next = next_line(t.reader(), buffer);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->item.kind(), dovek_session_store::format::ItemKind::GoalTurn);
}

}  // namespace
}  // namespace dovek_app_server::jsonl
