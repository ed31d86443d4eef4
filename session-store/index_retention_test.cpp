/*
 * Runs deletion and retention against real files under a temporary state root and checks what is
 * left on disk and what was logged. The fixture writes a transcript whose name order comes from a
 * number and whose age comes from its header, so the two can be set against each other. Side files
 * are planted next to it, then `delete_session` or `apply_retention` runs and the paths are probed
 * again. Tests that judge log output create their `Capture` before the call, since its events are
 * read afterwards. Live root agents are played by holding `active.lock` through an open descriptor
 * for as long as the session must count as running.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "formats/time.h"
#include "log/log.h"
#include "session-store/index.h"
#include "session-store/log_testing.h"
#include "session-store/overlay.h"
#include "session-store/root_lifecycle.h"
#include "testing/memory_room.h"
#include "testing/temp_home.h"

namespace dovek_session_store::index {
namespace {

namespace fs = std::filesystem;

// The number fills the first group as eight hex digits, so 10 gives
// `0000000a-0000-4000-8000-000000000000`. That is 36 characters and a NUL, which fits the buffer.
std::string uuid(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", n);
  return id;
}

class RetentionTest : public dovek_testing::TempHomeTest {
 protected:
  // Built anew on each call, so the threads further down share no `Paths` object.
  dovek_config::paths::Paths paths() { return dovek_config::paths::Paths::from_root(state_root()).value(); }
  // A session `n` whose header is `age_days` old, with every side file a session can own.
  fs::path session(int n, double age_days = 0) {
    fs::create_directories(state_root() / "sessions");
    auto ts = dovek_formats::Timestamp::now();
    // Age lives only in the header's `ts`: 91 days moves it back by 7,862,400 seconds. The file's
    // own modification time stays at now.
    ts.seconds -= static_cast<int64_t>(age_days * 86400);
    char stamp[32];
    // The name's stamp counts with `n` and ignores `age_days`. Six padded digits keep byte order
    // equal to numeric order: 2 gives `20250101T000002Z`, which sorts before 501's
    // `20250101T000501Z`. A low number with a small age is therefore an old name on a young
    // session.
    std::snprintf(stamp, sizeof stamp, "20250101T%06dZ", n);
    fs::path p = state_root() / "sessions" / (std::string(stamp) + "-" + uuid(n) + ".jsonl");
    // The temporary stream closes at the end of this statement, so the header is completely
    // written before the path is returned. An existing file of the same number is overwritten.
    std::ofstream(p) << R"({"ts":")" << dovek_formats::format_rfc3339(ts).value() << R"(","kind":"meta","data":{"id":")"
                     << uuid(n) << R"(","model_provider":"p","model":"m","cli_version":"1","created_at":0,"cwd":"/w"}})"
                     << "\n";
    return p;
  }
  // Returns the path of one file in each place a session can own, so a caller can check them all
  // for presence or absence in one loop. The transcript itself is not among them.
  std::vector<fs::path> side_files(int n, const fs::path& transcript) {
    std::vector<fs::path> out = {
        state_root() / "tool_outputs" / uuid(n) / "c.txt", fs::path(transcript).replace_extension("images") / "x.png",
        state_root() / "subagents" / uuid(n) / "child.jsonl", state_root() / "root-agents" / uuid(n) / "presence.json"};
    for (const auto& f : out) {
      fs::create_directories(f.parent_path());
      std::ofstream(f) << "x";
    }
    overlay::SessionOverlay o;
    o.archived = true;
    EXPECT_TRUE(overlay::write_overlay(transcript, o));
    // Added after the loop, which would otherwise overwrite the overlay with "x".
    out.push_back(overlay::overlay_path(transcript));
    return out;
  }
  // Counts names by extension only, so a transcript with a broken header is counted too.
  size_t count(const fs::path& dir) { return read_session_dir(dir).value().size(); }
};

TEST_F(RetentionTest, DeleteRemovesEverythingTheSessionOwns) {
  fs::path t = session(1);
  auto files = side_files(1, t);
  fs::path other = session(2);
  auto others = side_files(2, other);

  dovek_log::Capture capture;
  EXPECT_TRUE(delete_session(paths(), uuid(1), t).value());
  EXPECT_FALSE(fs::exists(t));
  for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
  // The directories are checked as well as the files in them, because an emptied directory left
  // behind would pass the loop above.
  EXPECT_FALSE(fs::exists(state_root() / "tool_outputs" / uuid(1)));
  EXPECT_FALSE(fs::exists(state_root() / "subagents" / uuid(1)));
  EXPECT_FALSE(fs::exists(state_root() / "root-agents" / uuid(1)));
  for (const auto& f : others) EXPECT_TRUE(fs::exists(f)) << f;
  for (const auto& e : capture.events()) EXPECT_NE(e.level, dovek_log::Level::Warn) << e.message;

  // A session without any side files is deleted without warnings too.
  fs::path bare = session(3);
  EXPECT_TRUE(delete_session(paths(), uuid(3), bare).value());
  for (const auto& e : capture.events()) EXPECT_NE(e.level, dovek_log::Level::Warn) << e.message;
}

TEST_F(RetentionTest, DeleteTouchesNothingWhenItCannotProceed) {
  fs::path t = session(1);
  auto files = side_files(1, t);
  auto all_there = [&] {
    for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << f;
  };

  // The two ids fail different checks: this one on its first character, while "ABC" has only
  // allowed characters and is refused for not being a UUID. Both must be refused before the
  // transcript or any side file is removed.
  auto bad = delete_session(paths(), "../" + uuid(1), t);
  EXPECT_EQ(bad.error().message(), "root_session_id contains disallowed character '.'; allowed: [A-Za-z0-9_-]");
  EXPECT_EQ(bad.error().io()->kind(), dovek_fs::io::ErrorKind::Other);
  EXPECT_EQ(delete_session(paths(), "ABC", t).error().message(),
            "invalid root-agent presence: root session id must be a UUID");
  EXPECT_TRUE(fs::exists(t));
  all_there();

  // Live: its root agent holds the active lock.
  auto active =
      root_lifecycle::open_private_lock(state_root() / "root-agents" / uuid(1) / "active.lock", /*create=*/true)
          .value();
  // The lock is held by this same process, so the test relies on a second descriptor for the file
  // conflicting with this one.
  ASSERT_TRUE(root_lifecycle::lock_file(active, /*wait=*/false).value());
  // A live session is an ordinary `false`, not an error; `.value()` would throw on an error.
  EXPECT_FALSE(delete_session(paths(), uuid(1), t).value());
  EXPECT_TRUE(fs::exists(t));
  all_there();
  // Replacing the descriptor gives up the lock. While it was held, the next call would stop at
  // `false` and never get as far as the missing transcript.
  active = dovek_fs::file::Fd();

  fs::remove(t);
  EXPECT_EQ(delete_session(paths(), uuid(1), t).error().message(), "No such file or directory (os error 2)");
  // The side files survive a failed removal of the transcript, so the transcript has to go first
  // and the rest only after it succeeded.
  all_there();
}

// Where a session's side directory should be, a plain file is left with a warning, and a link
// is removed without touching what it points to.
TEST_F(RetentionTest, DeleteRemovesNoFileInPlaceOfADirectoryAndNothingThroughALink) {
  fs::path outside = state_root().parent_path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "keep";
  struct Case {
    const char* side;
    const char* warning;
    fs::path (*where)(const fs::path& root, const std::string& id, const fs::path& transcript);
  };
  const Case cases[] = {
      {"spool", "retention: failed to remove spool dir",
       [](const fs::path& root, const std::string& id, const fs::path&) { return root / "tool_outputs" / id; }},
      {"sidecars", "failed to remove session image sidecars",
       [](const fs::path&, const std::string&, const fs::path& t) { return fs::path(t).replace_extension("images"); }},
      {"subagents", "retention: failed to remove subagent transcripts",
       [](const fs::path& root, const std::string& id, const fs::path&) { return root / "subagents" / id; }},
  };
  // Incremented before each use, so the six combinations get sessions 11 to 16 and none sees
  // leftovers of another.
  int n = 10;
  for (const auto& c : cases) {
    for (bool link : {false, true}) {
      fs::path t = session(++n);
      fs::path side = c.where(state_root(), uuid(n), t);
      fs::create_directories(side.parent_path());
      if (link) {
        fs::create_directory_symlink(outside, side);
      } else {
        std::ofstream(side) << "plain";
      }
      dovek_log::Capture capture;
      EXPECT_TRUE(delete_session(paths(), uuid(n), t).value()) << c.side;
      EXPECT_EQ(dovek_testing::read_file(outside / "keep"), "keep") << c.side;
      if (link) {
        // `symlink_status` looks at the link itself. A plain `exists` follows it, and would call a
        // link removed if only its target had vanished.
        EXPECT_FALSE(fs::exists(fs::symlink_status(side))) << c.side;
        EXPECT_TRUE(log_testing::with_message(capture, c.warning).empty()) << c.side;
      } else {
        EXPECT_EQ(dovek_testing::read_file(side), "plain") << c.side;
        // The deletion still reports true: a side directory that cannot be removed costs one
        // warning and nothing more.
        auto warned = log_testing::with_message(capture, c.warning);
        ASSERT_EQ(warned.size(), 1u) << c.side;
        EXPECT_EQ(log_testing::field(warned[0], "error"), "Not a directory (os error 20)") << c.side;
      }
    }
  }
}

TEST_F(RetentionTest, OrphansOfVanishedSessionsAreRemoved) {
  fs::path known = session(1);
  side_files(1, known);
  // A transcript whose header is broken still protects what its name claims.
  fs::create_directories(state_root() / "sessions");
  // The id is taken from the file name after the first dash, so `subagents` of session 9 must
  // survive although its header cannot be read. Session 2 has no transcript at all and loses its
  // directory.
  std::ofstream(state_root() / "sessions" / ("20250101T000009Z-" + uuid(9) + ".jsonl")) << "not json\n";
  for (int n : {2, 9}) fs::create_directories(state_root() / "subagents" / uuid(n));
  fs::create_directories(state_root() / "subagents" / "stray-dir");
  std::ofstream(state_root() / "subagents" / "stray-file") << "x";
  fs::create_directories(state_root() / "root-agents" / uuid(3));
  fs::create_directories(state_root() / "root-agents" / "not-a-uuid");
  fs::create_directories(state_root() / "root-agents" / uuid(4));
  // Session 4 has no transcript either, just like 3; the held lock is the one difference that
  // keeps its state.
  auto live = root_lifecycle::open_private_lock(state_root() / "root-agents" / uuid(4) / "active.lock", /*create=*/true)
                  .value();
  ASSERT_TRUE(root_lifecycle::lock_file(live, /*wait=*/false).value());

  dovek_log::Capture capture;
  ASSERT_TRUE(apply_retention(paths()));
  EXPECT_TRUE(fs::exists(state_root() / "subagents" / uuid(1)));
  EXPECT_TRUE(fs::exists(state_root() / "subagents" / uuid(9)));
  EXPECT_FALSE(fs::exists(state_root() / "subagents" / uuid(2)));
  EXPECT_FALSE(fs::exists(state_root() / "subagents" / "stray-dir"));
  EXPECT_TRUE(fs::exists(state_root() / "subagents" / "stray-file"));
  EXPECT_TRUE(fs::exists(state_root() / "root-agents" / uuid(1)));
  EXPECT_FALSE(fs::exists(state_root() / "root-agents" / uuid(3)));
  EXPECT_TRUE(fs::exists(state_root() / "root-agents" / uuid(4))) << "an active root is left alone";

  auto malformed = log_testing::with_message(capture, "retention: skipping malformed session header");
  ASSERT_EQ(malformed.size(), 1u);
  auto invalid = log_testing::with_message(capture, "retention: failed to clean orphan root-agent state");
  // Exactly one warning also means that removing 3 and passing over the live 4 are both silent.
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(log_testing::field(invalid[0], "session_id"), "not-a-uuid");
  EXPECT_EQ(log_testing::field(invalid[0], "error"), "invalid root-agent presence: root session id must be a UUID");
  EXPECT_EQ(invalid[0].target, "dovek_session_store::index");
}

TEST_F(RetentionTest, AgePassKeepsTheNewestFiveHundred) {
  fs::path sessions = state_root() / "sessions";
  // All are past 90 days, so only the count can spare them: 500 is not more than 500.
  for (int n = 1; n <= 500; ++n) session(n, 100);
  ASSERT_TRUE(apply_retention(paths()));
  EXPECT_EQ(count(sessions), 500u) << "500 sessions: the age pass does not run";

  // The oldest of 501 goes; of the others, only those past 90 days outside the newest 500.
  session(501, 91);
  // With 501 sessions, number 1 falls outside the newest 500 and is 100 days old, so it goes.
  // Number 501 is also too old at 91 days but is kept as one of the newest.
  ASSERT_TRUE(apply_retention(paths()));
  EXPECT_EQ(count(sessions), 500u);
  EXPECT_FALSE(fs::exists(sessions / ("20250101T000001Z-" + uuid(1) + ".jsonl")));

  fs::remove(sessions / ("20250101T000002Z-" + uuid(2) + ".jsonl"));
  session(2, 89);  // now an older name that is young
  session(502, 0);
  session(503, 0);
  // There are 502 sessions now, numbers 2 to 503, which leaves 2 and 3 outside the newest 500.
  // Number 2 is 89 days old and stays, 3 is 100 days old and goes, so 501 remain.
  ASSERT_TRUE(apply_retention(paths()));
  EXPECT_TRUE(fs::exists(sessions / ("20250101T000002Z-" + uuid(2) + ".jsonl"))) << "89 days is kept";
  EXPECT_FALSE(fs::exists(sessions / ("20250101T000003Z-" + uuid(3) + ".jsonl")));
  EXPECT_EQ(count(sessions), 501u);
}

// Runs that start together over a full store (many one-shot runs at once) share the age pass:
// what one of them removed first is gone for the others and for a listing under way, not a
// failure to warn about, also for a run whose listing was taken before the others began.
TEST_F(RetentionTest, RunsAtOnceRemoveTheAgedSessionsWithoutWarnings) {
  fs::path sessions = state_root() / "sessions";
  for (int n = 1; n <= 600; ++n) session(n, 100);
  // Holds all 600 names, and is used only after the other runs have removed the oldest 100 of
  // them.
  auto early = list_for_retention(paths()).value();
  dovek_log::Capture capture;
  std::vector<std::thread> runs;
  for (int i = 0; i < 4; ++i) runs.emplace_back([&] { EXPECT_TRUE(apply_retention(paths())); });
  // Another run lists the sessions meanwhile, as a run's memory does when it catches up.
  std::atomic<bool> done{false};
  std::thread listing([&] {
    while (!done) EXPECT_TRUE(list(paths(), std::nullopt));
  });
  for (auto& r : runs) r.join();
  // Must come after the runs are joined, so that the listing overlaps them to the end, and before
  // its own join, since the loop stops on nothing else.
  done = true;
  listing.join();
  EXPECT_TRUE(apply_retention(paths(), early));
  EXPECT_EQ(count(sessions), 500u);
  // Any captured event fails the test, whatever its level.
  for (const auto& e : capture.events()) ADD_FAILURE() << e.message << " " << log_testing::field(e, "error");
}

// The address space a sanitizer reserves leaves no room for a limit on it.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(RetentionTest, AHugeFileOfOtherBytesIsPassedOverFromItsFirstBytes) {
  // A GiB of NUL bytes (sparse) in place of a transcript: retention and the listing pass over it
  // with far less memory than that to spare.
  session(1);
  fs::path huge = state_root() / "sessions" / ("20250101T000002Z-" + uuid(2) + ".jsonl");
  std::ofstream{huge};
  // The file has no line feed, so its first line is the whole GiB, and a reader that fetched that
  // line before judging it would have to hold it all.
  fs::resize_file(huge, uintmax_t{1} << 30);

  EXPECT_EQ(dovek_testing::within_memory_room([&] {
              bool ok = apply_retention(paths()).has_value();
              auto all = list(paths(), std::nullopt);
              return ok && all && all->size() == 1 && (*all)[0].id == uuid(1);
            }),
            "held");
  EXPECT_TRUE(fs::exists(huge)) << "a file whose header is refused is left alone";
}
#endif

}  // namespace
}  // namespace dovek_session_store::index
