/*
 * Checks the session listing against real files: tests save transcripts into a temporary state
 * root through write_saved, then compare what list_sessions, or a function beneath it, returns.
 * The fixture supplies the folder and a list call with a default account. Most cases are tables of
 * rows, and a loop that saves new transcripts for each row clears the state root first, so that
 * neither earlier sessions nor the recency index carries over.
 */
#include "dovek-app-server/session_list.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "dovek-app-server/session_list/recency_index.h"
#include "dovek-app-server/session_list_testing.h"
#include "formats/digest.h"
#include "session-store/overlay.h"
#include "testing/temp_home.h"

namespace dovek_app_server::session_list {
namespace {

namespace v1 = dovek_protocol::v1;
namespace fs = std::filesystem;
using server_testing::numbered_id;
using server_testing::SavedTranscript;
using server_testing::user_line;
using server_testing::write_saved;

// GoogleTest builds a new fixture for each test, so each has its own temporary directory. The
// state folder inside it does not exist until a test writes something there.
class SessionListTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir.path() / "state"; }
  dovek_config::paths::Paths paths() const { return dovek_config::paths::Paths::from_root(root()).value(); }
  // The defaults suit transcripts saved without an owner: a "local:" account sees those even when
  // it is not interactive.
  [[nodiscard]] std::expected<v1::SessionListResponse, ReadError> list(
      std::string_view account = "local:local", bool interactive = false,
      std::optional<std::string> cursor = std::nullopt) {
    return list_sessions(paths(), account, interactive, cursor);
  }
  static std::vector<std::string> ids(const v1::SessionListResponse& page) {
    std::vector<std::string> out;
    for (const auto& s : page.sessions) out.push_back(s.session_id);
    return out;
  }
  fs::path save(SavedTranscript t) { return write_saved(root(), t); }

  dovek_testing::TempDir dir;
};

TEST_F(SessionListTest, NoSessionsFolderIsAnEmptyPage) {
  auto page = list();
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_TRUE(page->sessions.empty());
  EXPECT_FALSE(page->next_cursor);
  // Listing nothing derives nothing, so the index is never marked as changed and no file appears.
  EXPECT_FALSE(fs::exists(root() / "sessions" / recency::kIndexFile));
}

// Newest first, 50 to a page: exactly 50 need no cursor; the 51st is on the next page.
TEST_F(SessionListTest, PagesOfFiftyWithACursor) {
  // The two counts sit on either side of the page limit: a full page with nothing after it, and a
  // full page with one session left over.
  for (int count : {50, 51}) {
    fs::remove_all(root());
    // Session i gets recency 1000 + i, so the highest number is the newest and must come first.
    for (int i = 1; i <= count; ++i) save({.id = numbered_id(i), .records = {user_line(numbered_id(i), 1000 + i)}});
    auto first = list();
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->sessions.size(), 50u) << count;
    EXPECT_EQ(first->sessions.front().session_id, numbered_id(count));
    EXPECT_EQ(first->sessions.front().recency_at_unix_ms, 1000 + count);
    if (count == 50) {
      EXPECT_FALSE(first->next_cursor);
      continue;
    }
    ASSERT_TRUE(first->next_cursor);
    // The cursor names the last session of the page. Of 51 sessions the first page holds 51 down
    // to 2, so it reads 1002 with the id of session 2.
    EXPECT_EQ(*first->next_cursor, "[1002,\"" + numbered_id(2) + "\"]");
    auto second = list("local:local", false, first->next_cursor);
    ASSERT_TRUE(second);
    EXPECT_EQ(ids(*second), std::vector<std::string>{numbered_id(1)});
    EXPECT_FALSE(second->next_cursor);
  }
}

// Sessions 1 and 2 tie at 5000 and the larger id comes first. All three use the same turn id,
// which does no harm because turns are counted within one transcript.
TEST_F(SessionListTest, EqualRecencyOrdersByIdAndACursorContinuesBetweenThem) {
  save({.id = numbered_id(1), .records = {user_line(numbered_id(9), 5000)}});
  save({.id = numbered_id(2), .records = {user_line(numbered_id(9), 5000)}});
  save({.id = numbered_id(3), .records = {user_line(numbered_id(9), 4000)}});
  auto page = list();
  ASSERT_TRUE(page);
  EXPECT_EQ(ids(*page), (std::vector<std::string>{numbered_id(2), numbered_id(1), numbered_id(3)}));
  // The cursor points between the tied sessions. Continuing by time alone would either repeat
  // session 2 or skip session 1, so the id has to take part in the comparison.
  auto rest = list("local:local", false, encode_cursor(5000, numbered_id(2)));
  ASSERT_TRUE(rest);
  EXPECT_EQ(ids(*rest), (std::vector<std::string>{numbered_id(1), numbered_id(3)}));
}

TEST_F(SessionListTest, CursorText) {
  struct Row {
    const char* text;
    std::optional<std::pair<int64_t, std::string>> read;
  };
  // Spaces and negative times are accepted. An object, a missing or extra element, trailing text,
  // swapped elements and a number above the int64_t range, here 2^64 - 1, all give nothing.
  const Row rows[] = {
      {R"([5,"x"])", std::pair<int64_t, std::string>{5, "x"}},
      {R"( [ -5 , "x" ] )", std::pair<int64_t, std::string>{-5, "x"}},
      {R"({"at":5})", std::nullopt},
      {"[5]", std::nullopt},
      {R"([5,"x",1])", std::nullopt},
      {R"([5,"x"]x)", std::nullopt},
      {R"(["x",5])", std::nullopt},
      {R"([18446744073709551615,"x"])", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_cursor(row.text), row.read) << row.text;
  // The id is escaped as a JSON string, so a quote inside it does not end it early.
  EXPECT_EQ(encode_cursor(-7, "a\"b"), R"([-7,"a\"b"])");
  // A malformed cursor is an error, not a return to the first page. No sessions folder exists in
  // this test, so the cursor is refused even with nothing to list.
  auto refused = list("local:local", false, std::string("[5]"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<ReadError::InvalidOffset>(refused.error().variant()));
}

// Sessions of other accounts, archived ones and ones whose identity does not hold are left out;
// only an interactive client sees sessions that record no owner.
TEST_F(SessionListTest, WhoSeesWhat) {
  save({.id = numbered_id(1), .owner = "acct-a"});
  save({.id = numbered_id(2), .owner = "acct-b"});
  save({.id = numbered_id(3)});
  auto archived = save({.id = numbered_id(4), .owner = "acct-a"});
  dovek_session_store::overlay::SessionOverlay meta;
  meta.archived = true;
  ASSERT_TRUE(dovek_session_store::overlay::write_overlay(archived, meta));
  // The id has uppercase hex digits, and the session is left out.
  save({.id = "0A1B2C3D-0000-4000-8000-000000000005", .owner = "acct-a"});
  // The header says session 6 while the file name carries the id of session 7; the mismatch hides
  // the session without failing the listing.
  save({.id = numbered_id(6), .owner = "acct-a", .name = "2026-03-01T10-00-00-" + numbered_id(7) + ".jsonl"});
  // The working folder must be absolute for the session to be listed.
  save({.id = numbered_id(8), .cwd = "relative", .owner = "acct-a"});
  // Neither stray file counts as a transcript, and neither makes the listing fail, although their
  // content is not a valid record.
  std::ofstream(root() / "sessions" / "notes.txt") << "x";
  std::ofstream(root() / "sessions" / ".jsonl") << "x";
  struct Row {
    const char* account;
    bool interactive;
    std::vector<std::string> seen;
  };
  // Ownerless session 3 shows up for acct-a only when interactive, but for local:me without it.
  // The interactive flag adds ownerless sessions, not those of other accounts: session 2 stays
  // hidden in every row.
  const Row rows[] = {
      {"acct-a", false, {numbered_id(1)}},
      {"acct-a", true, {numbered_id(3), numbered_id(1)}},
      {"local:me", false, {numbered_id(3)}},
  };
  for (const Row& row : rows) {
    auto page = list(row.account, row.interactive);
    ASSERT_TRUE(page) << row.account;
    auto seen = ids(*page);
    // Sorted by id, so the rows check who sees what and do not depend on recency order.
    std::sort(seen.begin(), seen.end(), std::greater<>());
    EXPECT_EQ(seen, row.seen) << row.account << " " << row.interactive;
  }
  // A folder with a transcript's name fails the whole listing, unlike the stray files above. It is
  // made last because every listing after it is refused.
  fs::create_directories(root() / "sessions" / "a.jsonl");
  auto refused = list("acct-a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid persisted session data: session entry is not a regular file");
}

TEST_F(SessionListTest, TitlesAndBackends) {
  const std::string opened_pi =
      R"({"ts":"2026-03-01T10:00:01Z","kind":"external","data":{"event":"opened","backend":"pi","native_id":"n"}})";
  const std::string opened_claude =
      R"({"ts":"2026-03-01T10:00:01Z","kind":"external","data":{"event":"opened","backend":"claude","native_id":"n"}})";
  const std::string agent_user =
      R"({"ts":"2026-03-01T10:00:02Z","kind":"external","data":{"event":"user","text":"agent task"}})";
  const std::string assistant =
      R"({"turn_id":"t","ts":"2026-03-01T10:00:01Z","kind":"assistant","data":{"text":"hi","tool_calls":[]}})";
  struct Row {
    const char* name;
    std::string provider;
    std::vector<std::string> records;
    std::optional<std::string> overlay_title;
    std::optional<std::string> title;  // none: left out of the list
    int32_t backend;
  };
  // A stored title wins over the first user text, and a fixed phrase stands in when there is
  // neither. For external sessions the backend comes from the opened event; without that event the
  // session is not listed, so the last row's 0 is never compared.
  const Row rows[] = {
      {"user first", "local", {user_line("t", 1, "Fix the build")}, std::nullopt, "Fix the build", 1},
      {"assistant first", "local", {assistant}, std::nullopt, "Local conversation", 1},
      {"no records", "local", {}, std::nullopt, "Local conversation", 1},
      {"stored title", "local", {user_line("t", 1, "Fix the build")}, "Named", "Named", 1},
      {"agent with a user event", "external", {opened_pi, agent_user}, std::nullopt, "agent task", 3},
      {"agent without one", "external", {opened_claude}, std::nullopt, "Native agent conversation", 4},
      {"agent never opened", "external", {assistant}, std::nullopt, std::nullopt, 0},
  };
  int n = 0;
  for (const Row& row : rows) {
    fs::remove_all(root());
    auto path = save({.id = numbered_id(++n), .provider = row.provider, .records = row.records});
    if (row.overlay_title) {
      dovek_session_store::overlay::SessionOverlay meta;
      // The overlay belongs to a transcript path, so the transcript is saved first and its path
      // reused here.
      meta.title = row.overlay_title;
      ASSERT_TRUE(dovek_session_store::overlay::write_overlay(path, meta));
    }
    auto page = list();
    ASSERT_TRUE(page) << row.name;
    if (!row.title) {
      EXPECT_TRUE(page->sessions.empty()) << row.name;
      continue;
    }
    ASSERT_EQ(page->sessions.size(), 1u) << row.name;
    EXPECT_EQ(page->sessions[0].title, *row.title) << row.name;
    EXPECT_EQ(page->sessions[0].backend, dovek_protocol::v1::Backend{row.backend}) << row.name;
    EXPECT_EQ(page->sessions[0].profile, dovek_protocol::v1::SessionProfile::Default) << row.name;
  }
}

// The time of the newest turn a user started, each turn counted by its first record; with none,
// the session's creation.
TEST_F(SessionListTest, RecencyFollowsTheNewestTurnStart) {
  // This record has no recency_at_unix_ms, so scan falls back to its ts: 2026-03-01T10:00:00Z is
  // 1,772,359,200 seconds, or 1,772,359,200,000 milliseconds.
  const std::string no_recency =
      R"({"turn_id":"t","ts":"2026-03-01T10:00:00Z","kind":"user","data":{"text":"x","agent_messages":[]}})";
  struct Row {
    const char* name;
    std::vector<std::string> records;
    int64_t recency;
  };
  const Row rows[] = {
      {"newest turn", {user_line("a", 5000), user_line("b", 7000)}, 7000},
      {"a turn counts by its first record", {user_line("a", 5000), user_line("a", 9000)}, 5000},
      {"the line's time", {no_recency}, 1'772'359'200'000},
      {"no turn", {}, 1'700'000'000'000},
  };
  for (const Row& row : rows) {
    // Each row reuses the same session id. Removing the whole root takes the index with it, so
    // every result comes from a new scan and not from an entry of the row before.
    fs::remove_all(root());
    save({.id = numbered_id(1), .records = row.records});
    auto page = list();
    ASSERT_TRUE(page && page->sessions.size() == 1) << row.name;
    EXPECT_EQ(page->sessions[0].recency_at_unix_ms, row.recency) << row.name;
  }
}

// A last line still being written does not count yet; a summary too large to send is left out.
TEST_F(SessionListTest, TornLastLineAndOversizedSummary) {
  auto path = save({.id = numbered_id(1), .records = {user_line("a", 5000)}});
  // Appends the first 40 characters of a second turn, without its newline. scan stops at that
  // fragment before parsing it, so the page still succeeds and shows 5000, not 9000.
  std::ofstream(path, std::ios::app) << user_line("b", 9000).substr(0, 40);
  auto page = list();
  ASSERT_TRUE(page && page->sessions.size() == 1);
  EXPECT_EQ(page->sessions[0].recency_at_unix_ms, 5000);

  fs::remove_all(root());
  // A folder path of 9001 characters alone exceeds kMaxSummaryBytes, 8192. The session is dropped
  // and the listing still succeeds.
  save({.id = numbered_id(2), .cwd = "/" + std::string(9000, 'w')});
  auto none = list();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->sessions.empty());
}

// The index is only a cache: unchanged files are not rescanned and the file is not rewritten;
// a removed transcript leaves it; a corrupted one gives the same list and is replaced.
TEST_F(SessionListTest, RecencyIndexIsACache) {
  auto one = save({.id = numbered_id(1), .records = {user_line("a", 5000)}});
  save({.id = numbered_id(2), .records = {user_line("a", 6000)}});
  // The first listing finds no index, scans both transcripts and writes the file.
  ASSERT_TRUE(list());
  const auto index = root() / "sessions" / recency::kIndexFile;
  auto read = [&] { return dovek_testing::read_file(index); };
  const std::string first = read();
  ASSERT_FALSE(first.empty());
  // Pins the key names and the compact form on disk, with no space after a colon.
  EXPECT_NE(first.find(R"("len":)"), std::string::npos);
  EXPECT_NE(first.find(R"("modified":{"secs_since_epoch":)"), std::string::npos);
  const auto written = fs::last_write_time(index);
  ASSERT_TRUE(list());
  // An equal write time shows that save_index returned early: both entries still matched, so
  // nothing was marked as changed.
  EXPECT_EQ(fs::last_write_time(index), written);

  fs::remove(one);
  ASSERT_TRUE(list());
  // Removing a transcript changes the index too: the listing drops its entry and writes the file
  // again, leaving session 2 alone.
  EXPECT_EQ(recency::read_index(root() / "sessions").entries.size(), 1u);

  // Opening the stream truncates the file. read_index then yields an empty index, so session 2 is
  // scanned again, gives 6000 as before, and the new entry replaces the broken text.
  std::ofstream(index) << "{not json";
  auto page = list();
  ASSERT_TRUE(page && page->sessions.size() == 1);
  EXPECT_EQ(page->sessions[0].recency_at_unix_ms, 6000);
  EXPECT_EQ(recency::read_index(root() / "sessions").entries.size(), 1u);
}

TEST_F(SessionListTest, IndexEntriesAsArraysAndUnknownKeys) {
  struct Row {
    const char* text;
    size_t entries;
  };
  // An unknown key is ignored and arrays are read by position. A missing "at" or a repeated "len"
  // makes the whole index read as empty, which costs only a rescan.
  const Row rows[] = {
      {R"({"a.jsonl":{"len":1,"modified":{"secs_since_epoch":2,"nanos_since_epoch":3},"at":4,"extra":0}})", 1},
      {R"({"a.jsonl":[1,[2,3],4]})", 1},
      {R"({"a.jsonl":{"len":1,"modified":{"secs_since_epoch":2,"nanos_since_epoch":3}}})", 0},
      {R"({"a.jsonl":{"len":1,"len":1,"modified":{"secs_since_epoch":2,"nanos_since_epoch":3},"at":4}})", 0},
  };
  for (const Row& row : rows) {
    fs::create_directories(root() / "sessions");
    std::ofstream(root() / "sessions" / recency::kIndexFile) << row.text;
    EXPECT_EQ(recency::read_index(root() / "sessions").entries.size(), row.entries) << row.text;
  }
}

TEST_F(SessionListTest, OneTranscriptOnItsOwn) {
  auto path = save({.id = numbered_id(1), .owner = "acct-a", .records = {user_line("a", 5000, "Only one")}});
  auto summary = summary_of_transcript(path, "acct-a");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->title, "Only one");
  EXPECT_EQ(summary->recency_at_unix_ms, 5000);
  EXPECT_FALSE(summary->project_id);
  // A single summary leaves no index file behind, unlike a listing that had to scan.
  EXPECT_FALSE(fs::exists(root() / "sessions" / recency::kIndexFile));
  EXPECT_FALSE(summary_of_transcript(path, "acct-b"));
  // A missing file and a path without a file name both give no summary; this function has no error
  // to return.
  EXPECT_FALSE(summary_of_transcript(root() / "sessions" / "missing.jsonl", "acct-a"));
  EXPECT_FALSE(summary_of_transcript("/", "acct-a"));
}

TEST_F(SessionListTest, ProjectOfASession) {
  using dovek_session_store::overlay::Filing;
  // B's root lies inside A's, to test depth; C and D share one root, to test the tie.
  const std::vector<v1::Project> projects = {
      {.id = "A", .name = "a", .roots = {"/w"}, .created_at = 0, .updated_at = 0},
      {.id = "B", .name = "b", .roots = {"/w/app"}, .created_at = 0, .updated_at = 0},
      {.id = "C", .name = "c", .roots = {"/x/one"}, .created_at = 0, .updated_at = 0},
      {.id = "D", .name = "d", .roots = {"/x/one"}, .created_at = 0, .updated_at = 0},
  };
  struct Row {
    std::optional<Filing> filing;
    const char* cwd;
    std::optional<std::string> project;
  };
  // Roots match by whole path components: /w/apple is not inside /w/app, so it falls to A. Dots,
  // doubled slashes and a trailing slash make no difference. A filing overrides the folder
  // entirely: A wins over the deeper B, and an unknown project or an unfiled session gives none,
  // with no return to matching by root.
  const Row rows[] = {
      {std::nullopt, "/w/app/sub", "B"},           {std::nullopt, "/w/apple", "A"},
      {std::nullopt, "/x/one/two", "D"},           {std::nullopt, "/elsewhere", std::nullopt},
      {std::nullopt, "/w/./app/sub", "B"},         {std::nullopt, "/w//app/", "B"},
      {Filing::under("A"), "/w/app", "A"},         {Filing::under("gone"), "/w/app", std::nullopt},
      {Filing::unfiled(), "/w/app", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(resolve_project(row.filing, row.cwd, projects), row.project) << row.cwd;

  // Through a listing, with the account's catalog file.
  const auto catalog = root() / "app-server" / "projects";
  fs::create_directories(catalog);
  // The catalog's file name is the SHA-256 hex of the account, so this string must equal the
  // account listed below or no project is found.
  std::ofstream(catalog / (dovek_formats::sha256_hex("acct-a") + ".json"))
      << R"({"version":1,"projects":[{"id":"B","name":"b","roots":["/w/app"],"created_at":1,"updated_at":1}]})";
  save({.id = numbered_id(1), .cwd = "/w/app/sub", .owner = "acct-a"});
  auto page = list("acct-a");
  ASSERT_TRUE(page && page->sessions.size() == 1);
  EXPECT_EQ(page->sessions[0].project_id, "B");
  // The project was found through its root and not through a filing, so the session has a
  // project_id without counting as explicitly filed.
  EXPECT_FALSE(page->sessions[0].explicitly_filed);
}

}  // namespace
}  // namespace dovek_app_server::session_list
