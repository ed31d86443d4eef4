// `velmora sessions` through the real program on saved transcripts of a temporary home.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/temp_home.h"

namespace velmora::cmd::sessions {
namespace {

namespace fs = std::filesystem;

// Drives the built program through a shell and checks its exit status, output and error text
// against transcripts written by hand into a temporary home. The fixture lays down the session
// files, one helper runs the program against that home and returns its status with both streams,
// and the tests then compare these and look at the files on disk. Runs share nothing but that
// home, so a later run in the same test sees what an earlier one removed.
struct Ran {
  int status;
  std::string out;
  std::string err;
};

// Runs the program in `cwd` (the home when empty) with its output going to `out_to` (a file of
// the run when empty).
Ran run_in(const dovek_testing::TempHome& home, const std::string& args, const fs::path& cwd = {},
           const std::string& out_to = {}) {
  dovek_testing::TempDir io;
  const std::string out = out_to.empty() ? (io.path() / "out").string() : out_to;
  // The paths are in single quotes, so none of them may hold one; `args` stays bare so that the
  // shell splits it into words. `env -i` keeps the developer's own environment out, and the null
  // input keeps the program from waiting on a terminal.
  const std::string cmd = "cd '" + (cwd.empty() ? home.home() : cwd).string() + "' && env -i HOME='" +
                          home.home().string() + "' PATH=/usr/bin:/bin '" + VELMORA_BINARY + "' " + args + " >'" + out +
                          "' 2>'" + (io.path() / "err").string() + "' </dev/null";
  const int raw = std::system(cmd.c_str());
  // `system` returns a wait status, not the exit code: an exit with 1 arrives as 256. With
  // `out_to` set, the output went elsewhere and `out` tells nothing about it.
  return {WEXITSTATUS(raw), dovek_testing::read_file(io.path() / "out"), dovek_testing::read_file(io.path() / "err")};
}

// Pastes its arguments into the JSON as they are, so text with quotes or controls must come
// already escaped. `created_at` is the same for each session, so the differing start times in the
// listing cannot come from it.
std::string header(std::string_view ts, std::string_view id, std::string_view cwd) {
  return R"({"ts":")" + std::string(ts) + R"(","kind":"meta","data":{"id":")" + std::string(id) +
         R"(","model_provider":"p","model":"m1","cli_version":"1","created_at":1735732800,"cwd":")" + std::string(cwd) +
         "\"}}\n";
}
std::string user(std::string_view text) {
  return R"({"ts":"2025-01-01T12:00:01Z","kind":"user","data":{"text":")" + std::string(text) +
         "\",\"agent_messages\":[]}}\n";
}

// The first two ids share their first six digits, so `abcdef` matches both while eight digits tell
// them apart; the third shares none of them.
constexpr const char* kOld = "abcdef01-0000-4000-8000-000000000001";
constexpr const char* kNew = "abcdef02-0000-4000-8000-000000000002";
constexpr const char* kHere = "0123cafe-0000-4000-8000-000000000003";

class SessionsCommandTest : public ::testing::Test {
 protected:
  // The file name joins stamp and id, as in `20250101T120000Z-abcdef01-….jsonl`; the path is
  // returned for later checks on disk.
  fs::path put(std::string_view stamp, std::string_view id, const std::string& content) {
    fs::path p = home_.state_root() / "sessions" / (std::string(stamp) + "-" + std::string(id) + ".jsonl");
    dovek_testing::write_file(p, content);
    return p;
  }
  // Three sessions: a folder of exactly 28 characters without a title, one of 29 with one, and
  // one in the home folder itself.
  void three() {
    old_ = put("20250101T120000Z", kOld, header("2025-01-01T12:00:00Z", kOld, "/work/exactly-twenty-eight-c"));
    // The first user text is what the listing shows as title. The extra newline leaves a blank
    // line between the two messages, which must not count: MSGS stays 2. The 59 seconds must be
    // cut off, not rounded up, to give 05:06.
    new_ = put("20250304T050600Z", kNew,
               header("2025-03-04T05:06:59Z", kNew, "/work/exactly-twenty-nine-chr") + user("fix the build") + "\n" +
                   user("and the tests"));
    here_ = put("20250601T000000Z", kHere, header("2025-06-01T00:00:00Z", kHere, home_.home().string()));
  }

  // Each test gets a fixture of its own and so a fresh home; the three paths stay empty until
  // `three` has run.
  dovek_testing::TempHome home_;
  fs::path old_, new_, here_;
};

TEST_F(SessionsCommandTest, ListsNewestFirstInFixedColumns) {
  Ran empty = run_in(home_, "sessions ls");
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "(no sessions)\n");

  three();
  Ran r = run_in(home_, "sessions ls");
  ASSERT_EQ(r.status, 0) << r.err;
  // The temporary home's folder, of whatever length, in its column.
  std::string here_cwd = home_.home().string();
  // A long folder keeps its last 27 characters behind an ellipsis, 28 columns in all: the one of
  // 29 loses `/w` and starts with `…ork`. The sizes are bytes, which equal columns only for an
  // ASCII home path.
  if (here_cwd.size() > 28) here_cwd = "…" + here_cwd.substr(here_cwd.size() - 27);
  else here_cwd.resize(28, ' ');
  // The files were written oldest first, so this order shows that the listing sorts them.
  EXPECT_EQ(r.out,
            "ID        STARTED              CWD                           MSGS   TITLE\n"
            "0123cafe  2025-06-01 00:00     " +
                here_cwd +
                "  0      (no title)\n"
                "abcdef02  2025-03-04 05:06     …ork/exactly-twenty-nine-chr  2      fix the build\n"
                "abcdef01  2025-01-01 12:00     /work/exactly-twenty-eight-c  0      (no title)\n");
}

// What a transcript holds reaches the terminal inert, each session on its one row: the folder
// with its controls escaped, the title without them.
TEST_F(SessionsCommandTest, ListsStoredTextsWithoutTheirTerminalControls) {
  // The raw strings hold JSON escapes, which become real control characters only when the program
  // parses the line. The folder then takes 20 visible columns and is padded by 8. In the title,
  // U+009B alone opens a sequence and takes `2J` with it.
  put("20250101T120000Z", kOld,
      header("2025-01-01T12:00:00Z", kOld, R"(/w/\u001b]0;x\u0007\nrow)") +
          user(R"(\u001b[31mred\u001b[0m \u009b2Jdone \u001b]8;;http://x\u0007link)"));
  Ran r = run_in(home_, "sessions ls");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID        STARTED              CWD                           MSGS   TITLE\n"
            "abcdef01  2025-01-01 12:00     /w/\\x1b]0;x\\x07\\nrow          1      red done link\n");
}

TEST_F(SessionsCommandTest, HereKeepsOnlyTheSessionsOfTheCurrentFolder) {
  three();
  Ran r = run_in(home_, "sessions ls --here");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("ID  ")) << r.out;
  // Matching from the line break ties the id to the start of a row.
  EXPECT_NE(r.out.find("\n0123cafe  "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("abcdef"), std::string::npos) << r.out;

  dovek_testing::TempDir elsewhere;
  // A folder without sessions gives the same text and success as an empty store.
  Ran none = run_in(home_, "sessions ls --here", elsewhere.path());
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "(no sessions)\n");
}

TEST_F(SessionsCommandTest, ShowCopiesTheTranscriptUnchanged) {
  three();
  // Larger than any buffer of the copy, with a last line left open.
  std::string big = header("2025-07-01T00:00:00Z", "feed0001-0000-4000-8000-000000000004", "/w");
  while (big.size() < (3u << 20)) big += user(std::string(1000, 'x'));
  // An unfinished record without a newline: a copy that parsed the lines or closed the last one
  // would differ from the file.
  big += "{\"cut";
  put("20250701T000000Z", "feed0001-0000-4000-8000-000000000004", big);

  // The id is stored in lower case, so this also checks that prefixes match regardless of case.
  Ran r = run_in(home_, "sessions show FEED0001");
  EXPECT_EQ(r.status, 0) << r.err;
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of text.
  EXPECT_TRUE(r.out == big) << r.out.size() << " bytes of " << big.size();

  // Writes to `/dev/full` fail for want of space, so the copy has to notice a failed write and
  // exit with 1.
  Ran full = run_in(home_, "sessions show feed0001", {}, "/dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_TRUE(full.err.starts_with("error: ")) << full.err;
}

TEST_F(SessionsCommandTest, BadPrefixesFailWithTheStoresMessage) {
  three();
  struct Case {
    const char* args;
    const char* err;
  } cases[] = {
      {"sessions show abcdef", "error: ambiguous session id (matched 2 sessions)\n"},
      {"sessions rm abcdef", "error: ambiguous session id (matched 2 sessions)\n"},
      {"sessions show 999999", "error: session not found: 999999\n"},
      {"sessions rm 999999", "error: session not found: 999999\n"},
      {"sessions show abc", "error: prefix too short: need at least 6 hex chars, got 3\n"},
  };
  for (const auto& c : cases) {
    Ran r = run_in(home_, c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
  // An ambiguous `rm` must not pick one of its matches.
  EXPECT_TRUE(fs::exists(old_) && fs::exists(new_));
}

TEST_F(SessionsCommandTest, RmDeletesTheTranscriptWithItsSidecarsAndOverlay) {
  three();
  // The companions share the transcript's name up to its last dot, so swapping `.jsonl` for
  // another ending finds them.
  const fs::path images = fs::path(new_).replace_extension("images");
  const fs::path overlay = fs::path(new_).replace_extension("meta.json");
  dovek_testing::write_file(images / "0a.png", "png");
  dovek_testing::write_file(overlay, R"({"title":"renamed"})");

  Ran r = run_in(home_, "sessions rm abcdef02");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed " + new_.string() + "\n");
  EXPECT_FALSE(fs::exists(new_));
  EXPECT_FALSE(fs::exists(images));
  EXPECT_FALSE(fs::exists(overlay));
  EXPECT_TRUE(fs::exists(old_) && fs::exists(here_));
  // A second run no longer finds the id, so nothing of the session is left in the lookup.
  EXPECT_EQ(run_in(home_, "sessions show abcdef02").err, "error: session not found: abcdef02\n");
}

TEST_F(SessionsCommandTest, RmThatCannotDeleteChangesNothing) {
  // A directory in the place of a transcript cannot be unlinked, not even by root.
  const fs::path stuck =
      home_.state_root() / "sessions" / ("20250801T000000Z-" + std::string("deadbeef-0000") + ".jsonl");
  // Writing a file below `stuck` is what makes it a directory.
  dovek_testing::write_file(stuck / "inner", "x");
  const fs::path overlay = fs::path(stuck).replace_extension("meta.json");
  dovek_testing::write_file(overlay, R"({"title":"kept"})");
  Ran r = run_in(home_, "sessions rm deadbeef");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: failed to remove " + stuck.string() + ": Is a directory (os error 21)\n");
  // The overlay must survive too: had it gone before the transcript's removal failed, the session
  // would have lost its title.
  EXPECT_TRUE(fs::exists(stuck / "inner") && fs::exists(overlay));
}

}  // namespace
}  // namespace velmora::cmd::sessions
