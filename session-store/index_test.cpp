#include "session-store/index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "log/log.h"
#include "session-store/log_testing.h"
#include "session-store/overlay.h"
#include "testing/memory_room.h"
#include "testing/temp_home.h"

namespace dovek_session_store::index {
namespace {

namespace fs = std::filesystem;

std::string header(std::string_view id, std::string_view cwd = "/work", std::string_view model = "m1") {
  return R"({"ts":"2025-01-01T12:00:00Z","kind":"meta","data":{"id":")" + std::string(id) +
         R"(","model_provider":"p","model":")" + std::string(model) +
         R"(","cli_version":"1","created_at":1735732800,"cwd":")" + std::string(cwd) + "\"}}\n";
}
std::string user(std::string_view text) {
  return R"({"ts":"2025-01-01T12:00:01Z","kind":"user","data":{"text":")" + std::string(text) +
         "\",\"agent_messages\":[]}}\n";
}

class IndexTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths() { return dovek_config::paths::Paths::from_root(state_root()).value(); }
  fs::path sessions() { return state_root() / "sessions"; }
  fs::path put(const std::string& name, std::string_view content) {
    fs::create_directories(sessions());
    fs::path p = sessions() / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static std::string name(std::string_view stamp, std::string_view id) {
    return std::string(stamp) + "-" + std::string(id) + ".jsonl";
  }
  std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    auto files = read_session_dir(dir).value();
    for (const auto& p : files) out.push_back(p.filename().string());
    return out;
  }
};

TEST_F(IndexTest, SessionDirKeepsJsonlNamesInByteOrder) {
  EXPECT_TRUE(names(sessions()).empty()) << "a missing directory has no sessions";
  for (const char* n : {"b.jsonl", "a.JSONL", ".jsonl", "c.json", "B.jsonl", "x.y.jsonl"}) put(n, "");
  fs::create_directory(sessions() / "d.jsonl");
  EXPECT_EQ(names(sessions()), (std::vector<std::string>{"B.jsonl", "b.jsonl", "d.jsonl", "x.y.jsonl"}));

  put("file", "");
  auto not_dir = read_session_dir(sessions() / "file");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().kind(), dovek_fs::io::ErrorKind::NotADirectory);
}

TEST_F(IndexTest, SessionIdIsTheStemAfterItsFirstDash) {
  struct Case {
    fs::path path;
    std::optional<std::string_view> id;
  } cases[] = {
      {"/s/20250101T120000Z-abc-def.jsonl", "abc-def"},
      {"20250101T120000Z-abc.tar.jsonl", "abc.tar"},
      {"/s/nodash.jsonl", std::nullopt},
      {"/s/x-y", "y"},
      {"/s/..", std::nullopt},
      {"/s/", std::nullopt},
      {"/s/.a-b", "b"},
      {fs::path("/s/t-\xff\xfe.jsonl"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(session_id_from_path(c.path), c.id) << c.path;
}

TEST_F(IndexTest, PrefixResolution) {
  EXPECT_EQ(resolve_prefix(paths(), "abcdef").error().message(), "session not found: abcdef");
  fs::path a = put(name("20250101T120000Z", "abcdef01-0000-4000-8000-000000000000"), header("x"));
  put(name("20250102T120000Z", "abcdef02-0000-4000-8000-000000000000"), header("y"));
  put(name("20250103T120000Z", "99999999-0000-4000-8000-000000000000"), header("z"));

  EXPECT_EQ(resolve_prefix(paths(), " \tABCDEF01\n").value(), a);
  struct Case {
    std::string_view prefix;
    std::string message;
  } errors[] = {
      {"abcde", "prefix too short: need at least 6 hex chars, got 5"},
      {"  ABCDE  ", "prefix too short: need at least 6 hex chars, got 5"},
      {"abcdef", "ambiguous session id (matched 2 sessions)"},
      {"abcdef03", "session not found: abcdef03"},
      {"../../etc", "session not found: ../../etc"},
      {"\xe2\x80\x83zz..zz", "session not found: zz..zz"},
  };
  for (const auto& c : errors) EXPECT_EQ(resolve_prefix(paths(), c.prefix).error().message(), c.message) << c.prefix;
}

TEST_F(IndexTest, UnreadableSessionsDirectoryFailsListingAndResolution) {
  fs::create_directories(state_root());
  std::ofstream(sessions()) << "not a directory";
  EXPECT_EQ(list(paths(), std::nullopt).error().message(), "Not a directory (os error 20)");
  EXPECT_EQ(resolve_prefix(paths(), "abcdef").error().message(), "Not a directory (os error 20)");
}

TEST_F(IndexTest, ListSummarisesEverySessionInFileOrder) {
  EXPECT_TRUE(list(paths(), std::nullopt).value().empty());
  // Blank lines do not count; a record that does not parse still does; the first user input
  // gives the title.
  fs::path first = put(name("20250101T120000Z", "s1"),
                       header("s1") + "\n  \n" + "{broken\n" + user("first  question") + user("second"));
  put(name("20250102T120000Z", "s2"),
      header("s2", "/other") +
          R"({"ts":"2025-01-01T12:00:01Z","kind":"user_shell","data":{"command":"ls -l","output":"","status":"completed","exit_code":0}})"
          "\n");
  // An agent's session: the backend leads the model.
  put(name("20250103T120000Z", "s3"),
      header("s3") +
          R"({"ts":"2025-01-01T12:00:01Z","kind":"external","data":{"event":"opened","backend":"pi","native_id":"n"}})"
          "\n"
          R"({"ts":"2025-01-01T12:00:02Z","kind":"external","data":{"event":"user","text":"agent task"}})");

  auto all = list(paths(), std::nullopt).value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, "s1");
  EXPECT_EQ(all[0].path, first);
  EXPECT_EQ(all[0].model, "m1");
  EXPECT_EQ(all[0].cwd, "/work");
  EXPECT_EQ(all[0].title, "first question");
  EXPECT_EQ(all[0].message_count, 3u);
  EXPECT_EQ(all[0].started_at.seconds, 1735732800);
  EXPECT_FALSE(all[0].owner_account_id);
  EXPECT_EQ(all[1].title, "! ls -l");
  EXPECT_EQ(all[1].message_count, 1u);
  EXPECT_EQ(all[2].model, "pi/m1");
  EXPECT_EQ(all[2].title, "agent task") << "a last line without its line feed is still examined";
  EXPECT_EQ(all[2].message_count, 2u);

  // The overlay's title wins over the derived one.
  overlay::SessionOverlay o;
  o.title = "Chosen";
  ASSERT_TRUE(overlay::write_overlay(first, o));
  EXPECT_EQ(list(paths(), std::nullopt).value()[0].title, "Chosen");

  // Only the sessions of one working directory, compared by components.
  dovek_log::Capture capture;
  auto here = list(paths(), fs::path("/work//")).value();
  ASSERT_EQ(here.size(), 2u);
  EXPECT_EQ(here[0].id, "s1");
  EXPECT_EQ(here[1].id, "s3");
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(IndexTest, ListSkipsWhatCannotBeSummarisedWithAWarning) {
  put(name("20250101T120000Z", "a"), R"({"ts":"2025-01-01T12:00:00Z","kind":"turn_complete"})"
                                     "\n");
  put(name("20250102T120000Z", "b"), "");
  put(name("20250103T120000Z", "c"), header("c") + "\xff\xfe\n");
  put(name("20250104T120000Z", "d"), header("d") + user("ok"));
  ASSERT_EQ(::mkfifo((sessions() / name("20250105T120000Z", "e")).c_str(), 0600), 0);
  put(name("20250106T120000Z", "f"), header("f") + std::string("\0\0\0\n", 4));
  // An overlay that is refused leaves the derived title in place.
  fs::path g = put(name("20250107T120000Z", "g"), header("g") + user("derived"));
  std::ofstream(overlay::overlay_path(g)) << R"({"title":"  not normal"})";
  // A last line cut by a crash inside a character is only a line that does not parse.
  put(name("20250108T120000Z", "h"), header("h") + user("kept") + "{\"ts\":\"\xc3");

  dovek_log::Capture capture;
  auto all = list(paths(), std::nullopt).value();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].id, "d");
  EXPECT_EQ(all[1].id, "f");
  EXPECT_EQ(all[1].message_count, 1u);
  EXPECT_FALSE(all[1].title);
  EXPECT_EQ(all[2].title, "derived");
  EXPECT_EQ(all[3].id, "h");
  EXPECT_EQ(all[3].message_count, 2u);
  EXPECT_EQ(all[3].title, "kept");

  auto skipped = log_testing::with_message(capture, "skipping unsummarizable session file");
  ASSERT_EQ(skipped.size(), 4u);
  EXPECT_EQ(skipped[0].target, "dovek_session_store::index");
  EXPECT_EQ(log_testing::field(skipped[0], "path"), (sessions() / name("20250101T120000Z", "a")).string());
  EXPECT_EQ(log_testing::field(skipped[0], "error"), "malformed session header: first line is not `meta`");
  EXPECT_EQ(log_testing::field(skipped[1], "error"), "malformed session header: empty file");
  EXPECT_EQ(log_testing::field(skipped[2], "error"), "stream did not contain valid UTF-8");
  EXPECT_EQ(log_testing::field(skipped[3], "path"), (sessions() / name("20250105T120000Z", "e")).string());
  EXPECT_EQ(log_testing::field(skipped[3], "error"), "invalid session file");
  auto title = log_testing::with_message(capture, "unreadable session title");
  ASSERT_EQ(title.size(), 1u);
  EXPECT_EQ(log_testing::field(title[0], "error"), "invalid session overlay title");
}

TEST_F(IndexTest, LinesAfterTheTitleAreCountedAsWholeLines) {
  // Read in pieces, a line still counts as a whole: white space of several bytes, a character that
  // the reader's 8 KiB buffer cuts in two, a torn last line, a whole line that is not UTF-8.
  const std::string before = header("s1") + user("t");
  auto straddling = [&](std::string_view c) { return std::string(8191 - before.size(), ' ') + std::string(c) + "\n"; };
  struct Case {
    std::string after;
    std::optional<uint64_t> count;  // none: the session is skipped
  } cases[] = {
      {"\xe3\x80\x80 \t\r\n", 1},
      {"x\n\n", 2},
      {"\xff\n", std::nullopt},
      {"\xe3\x80", 2},
      {"  ", 1},
      {straddling("\xe3\x80\x80"), 1},
      {straddling("\xe3\x80\x80x"), 2},
      {straddling("\xe3\x80x"), std::nullopt},
  };
  for (const auto& c : cases) {
    put(name("20250101T120000Z", "s1"), before + c.after);
    auto all = list(paths(), std::nullopt).value();
    ASSERT_EQ(all.size(), c.count ? 1u : 0u) << c.after.size();
    if (c.count) {
      EXPECT_EQ(all[0].message_count, *c.count) << c.after.size();
    }
  }
}

TEST_F(IndexTest, ATitleTextCutBetweenTheReadersPiecesIsFound) {
  // No title yet after the first record: a user record whose kind the reader's 8 KiB buffer cuts
  // anywhere still gives the title.
  const std::string before = header("s1") + R"({"ts":"2025-01-01T12:00:01Z","kind":"goal_turn","data":{}})" + "\n";
  const std::string record = user("late");
  const size_t kind_at = record.find(R"("kind":"user")");
  for (size_t cut = 1; cut < 13; ++cut) {
    std::string pad(8192 - before.size() - 1 - kind_at - cut, 'x');
    put(name("20250101T120000Z", "s1"), before + pad + "\n" + record);
    auto all = list(paths(), std::nullopt).value();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].title, "late") << cut;
    EXPECT_EQ(all[0].message_count, 3u) << cut;
  }
}

// The address space a sanitizer reserves leaves no room for a limit on it.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(IndexTest, ListCountsAHugeLineWithoutHoldingIt) {
  // Past the first record, or in its place, a line is only counted, with the title found before or
  // after it: 512 MiB of it (a sparse run of NUL bytes) is listed with far less memory than that to
  // spare.
  constexpr uintmax_t kLine = uintmax_t{512} << 20;
  fs::path p = put(name("20250101T120000Z", "s1"), header("s1") + user("first"));
  fs::resize_file(p, fs::file_size(p) + kLine);
  std::ofstream(p, std::ios::app | std::ios::binary) << "\n" << user("after") << "  \n";
  fs::path q = put(name("20250101T120001Z", "s2"),
                   header("s2") + R"({"ts":"2025-01-01T12:00:01Z","kind":"automation_turn","data":{}})" + "\n");
  fs::resize_file(q, fs::file_size(q) + kLine);
  std::ofstream(q, std::ios::app | std::ios::binary) << "\n" << user("after") << "  \n";
  fs::path r = put(name("20250101T120002Z", "s3"), header("s3"));
  fs::resize_file(r, fs::file_size(r) + kLine);
  std::ofstream(r, std::ios::app | std::ios::binary) << "\n" << user("after") << "  \n";

  EXPECT_EQ(dovek_testing::within_memory_room([&] {
              auto all = list(paths(), std::nullopt);
              return all && all->size() == 3 && (*all)[0].message_count == 3 && (*all)[0].title == "first" &&
                     (*all)[1].message_count == 3 && (*all)[1].title == "after" && (*all)[2].message_count == 2 &&
                     (*all)[2].title == "after";
            }),
            "held");
}

// Blanks have no sparse form, so the line is written out and the room left is smaller than it: in
// the place of the first record it is neither held nor counted, whole or torn at the end, and no
// more is a line of other white space (vertical tabs, U+00A0).
TEST_F(IndexTest, ListSkipsAHugeLineOfBlanksWithoutHoldingIt) {
  const size_t run = size_t{48} << 20;
  const std::string blanks(run, ' ');
  std::string nbsp;
  while (nbsp.size() < run) nbsp += "\xc2\xa0";
  put(name("20250101T120000Z", "s1"), header("s1") + blanks + "\t\r\n" + user("first"));
  put(name("20250101T120001Z", "s2"), header("s2") + blanks);
  put(name("20250101T120002Z", "s3"), header("s3") + std::string(run, '\v') + "\n" + user("third"));
  put(name("20250101T120003Z", "s4"), header("s4") + nbsp);
  EXPECT_EQ(dovek_testing::within_memory_room(
                [&] {
                  auto all = list(paths(), std::nullopt);
                  return all && all->size() == 4 && (*all)[0].message_count == 1 && (*all)[0].title == "first" &&
                         (*all)[1].message_count == 0 && !(*all)[1].title && (*all)[2].message_count == 1 &&
                         (*all)[2].title == "third" && (*all)[3].message_count == 0 && !(*all)[3].title;
                },
                rlim_t{16} << 20),
            "held");
}
#endif

}  // namespace
}  // namespace dovek_session_store::index
