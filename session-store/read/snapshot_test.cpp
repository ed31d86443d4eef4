/*
 * Checks who may open a session, when a snapshot exists and how long it is, and which turn ids a
 * scan returns. The tests compare whole error messages, so a refusal for the wrong reason fails
 * too. Files with a missing or cut header are written by hand, since the fixture's writer produces
 * a whole one.
 */
#include "session-store/read/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "session-store/read_testing.h"
#include "testing/temp_home.h"

namespace dovek_session_store::read::snapshot {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDone = R"({"ts":"2025-01-01T00:00:00Z","kind":"turn_complete"})";

class SessionSnapshotTest : public read_testing::SavedSessionTest<dovek_testing::TempHomeTest> {};

TEST_F(SessionSnapshotTest, SessionsOpenOnlyForTheirOwnerAndTheirId) {
  ASSERT_TRUE(writer->append_turn_complete());
  EXPECT_EQ(message(open_session(path(), id(), "acct")), "ok");
  EXPECT_EQ(message(open_session(path(), id(), "intruder")),
            "invalid persisted session data: session account mismatch");
  EXPECT_EQ(message(open_session(path(), "other-id", "acct")),
            "invalid persisted session data: session identity mismatch");
  fs::path no_header = home() / "x.jsonl";
  // A well-formed record in first place is still no header.
  std::ofstream(no_header) << kDone << "\n";
  EXPECT_EQ(message(open_session(no_header, id(), "acct")), "invalid persisted session data: missing session header");
  std::ofstream(no_header, std::ios::trunc).flush();
  EXPECT_EQ(message(open_session(no_header, id(), "acct")), "invalid persisted session data: missing session header");
  // Nothing writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((home() / "fifo").c_str(), 0600), 0);
  // A FIFO is refused at once, not waited on.
  EXPECT_EQ(message(open_session(home() / "fifo", id(), "acct")),
            "invalid persisted session data: invalid session file");
  EXPECT_EQ(message(open_snapshot(home() / "fifo", id(), "acct", std::nullopt)),
            "invalid persisted session data: invalid session file");
}

TEST_F(SessionSnapshotTest, SnapshotFixesItsLengthAtOpening) {
  // Nothing while no whole header exists.
  fs::path empty = home() / "empty.jsonl";
  std::ofstream(empty).flush();
  EXPECT_FALSE(open_snapshot(empty, id(), "acct", std::nullopt).value());
  ASSERT_TRUE(writer->append_turn_complete());
  std::string text;
  {
    std::ifstream in(path(), std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // One past the line feed, which makes it both the header's length and the start of the first
  // record.
  uint64_t header_len = text.find('\n') + 1;
  fs::path torn = home() / "torn.jsonl";
  // Only the line feed is missing. The JSON is complete, but the header does not count until its
  // line has ended.
  std::ofstream(torn, std::ios::binary) << text.substr(0, header_len - 1);
  EXPECT_FALSE(open_snapshot(torn, id(), "acct", std::nullopt).value());
  EXPECT_FALSE(open_snapshot(path(), id(), "acct", 0).value());
  // The limit cuts off the same byte in a whole file, and the outcome is the same as for the torn
  // one.
  EXPECT_FALSE(open_snapshot(path(), id(), "acct", header_len - 1).value());

  auto whole = open_snapshot(path(), id(), "acct", std::nullopt).value();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->header_len, header_len);
  EXPECT_EQ(whole->len, text.size());
  // A limit in the middle of the first record is kept as it is, not rounded to a line.
  auto cut = open_snapshot(path(), id(), "acct", header_len + 5).value();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->len, header_len + 5);
  // A limit beyond the end gives way to the file's size.
  auto bigger = open_snapshot(path(), id(), "acct", text.size() + 100).value();
  EXPECT_EQ(bigger->len, text.size());
  EXPECT_EQ(message(open_snapshot(path(), id(), "intruder", std::nullopt)),
            "invalid persisted session data: session account mismatch");

  // Appends after opening stay outside the snapshot.
  ASSERT_TRUE(writer->append_turn_complete());
  std::string buffer;
  whole->transcript.reader.seek(whole->header_len);
  EXPECT_TRUE(read_bounded_line(whole->transcript.reader, buffer).value());
  EXPECT_FALSE(read_bounded_line(whole->transcript.reader, buffer).value());
}

TEST_F(SessionSnapshotTest, TurnIdsAreDistinctAndATornLineFailsTheScan) {
  ASSERT_TRUE(writer->append_turn_complete());
  writer->begin_turn("t2", 2);
  ASSERT_TRUE(writer->append_turn_complete());
  // Two lines carry "t2" and the set must hold it once. The "t1" line was written before
  // begin_turn.
  ASSERT_TRUE(writer->append_turn_complete());
  EXPECT_EQ(turn_ids(path(), id(), "acct").value(), (std::set<std::string>{"t1", "t2"}));
  EXPECT_EQ(message(turn_ids(path(), id(), "intruder")), "invalid persisted session data: session account mismatch");
  // The turn id is readable in the fragment, but the line has no end, so the scan fails and
  // returns no partial set.
  append_raw(R"({"turn_id":"t3","ts":"2025-01)");
  EXPECT_EQ(message(turn_ids(path(), id(), "acct")),
            "invalid persisted session data: oversized or incomplete JSONL line");
}

}  // namespace
}  // namespace dovek_session_store::read::snapshot
