/*
 * Tests the two building blocks of the readers: read_bounded_line, on small files written by hand,
 * and open_owned_session, on a session saved by the fixture. Refusals are compared by their full
 * message, which shows which check answered and so fixes the order of the checks.
 */
#include "session-store/read.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fs/file.h"
#include "session-store/read_testing.h"
#include "testing/temp_home.h"
#include "text/ascii.h"

namespace dovek_session_store::read {
namespace {

namespace fs = std::filesystem;

// A complete record without its line feed. Used as a whole file it is an incomplete line.
constexpr std::string_view kDone = R"({"ts":"2025-01-01T00:00:00Z","kind":"turn_complete"})";

class ReadTest : public read_testing::SavedSessionTest<dovek_testing::TempHomeTest> {};

// Replaces the file's content on each call and returns the path, so that writing and opening fit
// in one expression. The stream is closed before the return, which flushes the content.
std::string lines_from(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

TEST_F(ReadTest, BoundedLinesAreWholeAndAtMostEightMebibytes) {
  // A line may be exactly 8 MiB with its line feed; white space pads the object to size.
  std::string at_limit(kDone);
  // One byte is held back for the line feed, so the total is exactly kMaxLineBytes.
  at_limit.append(kMaxLineBytes - 1 - at_limit.size(), ' ').push_back('\n');
  // One leading space is still valid JSON white space, so only the length can be the reason for
  // refusal.
  std::string over = " " + at_limit;
  // The row with a NUL gives its length, 11, because a string built from the bare literal would
  // stop at the NUL. An empty file is not an error but the end, while a lone line feed is a line
  // that fails to parse.
  struct Case {
    std::string content;
    std::string result;
  } cases[] = {
      {at_limit, "line"},
      {over, "invalid persisted session data: oversized or incomplete JSONL line"},
      {std::string(kDone), "invalid persisted session data: oversized or incomplete JSONL line"},
      {"\n", "malformed persisted JSON"},
      {std::string("{\"ts\":1,\0}\n", 11), "malformed persisted JSON"},
      {"", "end"},
  };
  dovek_testing::TempDir dir;
  for (const auto& c : cases) {
    auto fd = dovek_fs::file::open_read(lines_from(dir.path() / "f", c.content)).value();
    dovek_fs::buffered::BufferedReader r(fd.get());
    std::string buffer;
    auto line = read_bounded_line(r, buffer);
    // There are three outcomes: an error, a line, or an empty optional at the end of the file.
    std::string got = !line ? line.error().message() : *line ? "line" : "end";
    EXPECT_EQ(got, c.result) << c.content.size();
  }
}

TEST_F(ReadTest, OwnedSessionChecksIdentityBeforeTouchingFiles) {
  ASSERT_TRUE(writer->append_turn_complete());
  // The same id in upper case is refused as an identity, not looked up and reported as not found.
  std::string upper = dovek_text::to_ascii_upper(id());
  // The rows change one argument at a time from a call that would succeed. A well-formed id with
  // no transcript is "not found", whereas an existing session under another account is a mismatch.
  struct Case {
    fs::path root;
    std::string account, session;
    std::string message;
  } cases[] = {
      {state_root(), "acct", upper, "invalid persisted session data: invalid session identity"},
      {state_root(), "acct", "{" + id() + "}", "invalid persisted session data: invalid session identity"},
      {state_root(), "acct", "../../../etc/passwd", "invalid persisted session data: invalid session identity"},
      {state_root(), "", id(), "invalid persisted session data: invalid session identity"},
      {state_root(), std::string(4097, 'a'), id(), "invalid persisted session data: invalid session identity"},
      {"relative/root", "acct", id(), "invalid persisted session data: invalid session root"},
      {state_root() / ".." / "x", "acct", id(), "invalid persisted session data: invalid session root"},
      {state_root(), "acct", "00000000-0000-4000-8000-000000000000",
       "session not found: 00000000-0000-4000-8000-000000000000"},
      {state_root(), "other", id(), "invalid persisted session data: session identity mismatch"},
      {state_root(), "local:me", id(), "invalid persisted session data: session identity mismatch"},
  };
  std::string buffer;
  for (const auto& c : cases) {
    EXPECT_EQ(message(open_owned_session(c.root, c.account, c.session, buffer)), c.message) << c.session;
  }

  auto owned = open_owned_session(state_root(), "acct", id(), buffer).value();
  EXPECT_EQ(owned.path, path());
  EXPECT_EQ(owned.header.id, id());
  // The reader has already passed the header, so the next line is the first record.
  auto next = read_bounded_line(owned.transcript.reader, buffer).value();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->item.kind(), format::ItemKind::TurnComplete);
}

TEST_F(ReadTest, OwnedSessionRefusesALinkInPlaceOfTheTranscript) {
  ASSERT_TRUE(writer->append_turn_complete());
  fs::path elsewhere = home() / "elsewhere.jsonl";
  // The link leads to the real, unchanged transcript, so the refusal is due to the link and not to
  // the content.
  fs::rename(path(), elsewhere);
  fs::create_symlink(elsewhere, path());
  std::string buffer;
  EXPECT_EQ(message(open_owned_session(state_root(), "acct", id(), buffer)),
            "invalid persisted session data: invalid session file");
  fs::remove(path());
  // A directory under the transcript's name gives the same message as the link.
  fs::create_directory(path());
  EXPECT_EQ(message(open_owned_session(state_root(), "acct", id(), buffer)),
            "invalid persisted session data: invalid session file");
}

}  // namespace
}  // namespace dovek_session_store::read
