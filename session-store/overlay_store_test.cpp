/*
 * Exercises the session overlay, a small JSON file kept beside a transcript, against real files,
 * locks and processes in a temporary directory. The fixture creates a transcript; the tests then
 * plant raw bytes or go through write_overlay, update_overlay and adopt_session, and mostly judge
 * the outcome by reading the overlay back. An update runs its change on an unlocked read and again
 * on what it reads under the directory's lock, so tests slip a write in beforehand and count the
 * files left behind. Many refusals are compared by their exact message, so rewording one breaks a
 * test here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "fs/lock.h"
#include "log/log.h"
#include "session-store/log_testing.h"
#include "session-store/overlay.h"
#include "testing/temp_home.h"

namespace dovek_session_store::overlay {
namespace {

class OverlayStoreTest : public ::testing::Test {
 protected:
  OverlayStoreTest() {
    transcript_ = dir_.path() / "20260304T090503Z-s.jsonl";
    // The transcript has to exist as a file: update_overlay fails once it is gone, as the end of
    // the first update test shows.
    std::ofstream(transcript_) << "{}\n";
  }
  // Goes round write_overlay so that a test can plant contents the writer would refuse. The
  // temporary stream closes at the end of the statement, so the bytes are in the file before the
  // next read.
  void put(const std::string& bytes) { std::ofstream(overlay_path(transcript_), std::ios::binary) << bytes; }
  // Turns a read into one comparable string, with "ok" standing for success, so an overlay
  // accepted by mistake shows up as a plain mismatch.
  std::string read_error() {
    auto r = read_overlay(transcript_);
    return r ? "ok" : r.error().message();
  }

  dovek_testing::TempDir dir_;
  std::filesystem::path transcript_;
};

TEST_F(OverlayStoreTest, PathsBesideTheTranscript) {
  EXPECT_EQ(overlay_path(transcript_), dir_.path() / "20260304T090503Z-s.meta.json");
}

TEST_F(OverlayStoreTest, MissingFileIsTheDefaultAndWritesAreOwnerOnly) {
  // No overlay file at all reads as the default overlay, while an existing empty file is a parse
  // error (see RefusedFiles).
  EXPECT_EQ(read_overlay(transcript_).value(), SessionOverlay{});
  SessionOverlay o;
  o.archived = true;
  o.title = "Fix it";
  ASSERT_TRUE(write_overlay(transcript_, o));
  EXPECT_EQ(read_overlay(transcript_).value(), o);
  struct stat st;
  ASSERT_EQ(::stat(overlay_path(transcript_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(OverlayStoreTest, RefusedFiles) {
  std::string padded = R"({"archived":true})";
  // The text is 17 bytes long, so inserting kMaxOverlayBytes - 17 spaces after the brace makes it
  // exactly kMaxOverlayBytes and still valid JSON. The bound is inclusive: this reads, and the one
  // extra space below is refused.
  padded.insert(1, kMaxOverlayBytes - padded.size(), ' ');
  put(padded);
  EXPECT_EQ(read_error(), "ok");
  put(padded + " ");
  EXPECT_EQ(read_error(), "invalid session overlay file");
  put("");
  EXPECT_EQ(read_error(), "EOF while parsing a value at line 1 column 0");
  put(R"({"title":" lead"})");
  EXPECT_EQ(read_error(), "invalid session overlay title");
  put(R"({"colour":1})");
  // Only the start of the message is matched, since the list of known fields follows it.
  EXPECT_NE(read_error().find("unknown field `colour`"), std::string::npos);

  auto real = dir_.path() / "real.json";
  std::ofstream(real) << "{}";
  // The link's target holds a valid overlay, so the refusal can only come from the link itself.
  // The planted file goes first because create_symlink fails on a name that is taken.
  std::filesystem::remove(overlay_path(transcript_));
  std::filesystem::create_symlink(real, overlay_path(transcript_));
  EXPECT_EQ(read_error(), "invalid session overlay file");
}

TEST_F(OverlayStoreTest, LockWaitsTwoSecondsThenGivesWouldBlock) {
  auto held = metadata_lock(transcript_);
  ASSERT_TRUE(held);
  struct stat st;
  ASSERT_EQ(::stat((dir_.path() / ".metadata.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto start = std::chrono::steady_clock::now();
  // This transcript does not exist and is not the one locked above; it is refused because both
  // share a directory and so one .metadata.lock.
  auto second = metadata_lock(dir_.path() / "other.jsonl");  // one lock per directory
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().io()->raw_os_error(), EWOULDBLOCK);
  // Set 100 ms below the two-second wait, so that a slightly early wake-up does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_EQ(metadata_lock("/").error().message(), "missing session directory");
}

// The lock's end wakes this process's threads that poll for it, so that they need not sleep out
// their pause.
TEST_F(OverlayStoreTest, LettingGoOfTheLockWakesThePollersOfThisProcess) {
  // The count is compared for change only: taking the lock must leave it alone, and the end of the
  // inner scope, which destroys the held lock, must move it.
  const uint32_t seen = dovek_fs::lock::releases();
  {
    auto held = metadata_lock(transcript_);
    ASSERT_TRUE(held);
    EXPECT_EQ(dovek_fs::lock::releases(), seen);
  }
  EXPECT_NE(dovek_fs::lock::releases(), seen);
}

// An update writes what its change makes of the overlay read under the lock: a write by someone
// else after the first, unlocked read is kept, and a change with nothing to do writes nothing.
TEST_F(OverlayStoreTest, UpdateKeepsWhatWasWrittenSinceItsFirstRead) {
  int runs = 0;
  auto updated = update_overlay(transcript_, [&](SessionOverlay& o) {
    // The first run sees the unlocked read. Writing another title from inside it puts a foreign
    // change on disk before the locked read, which a single-read update would overwrite.
    if (++runs == 1) {
      SessionOverlay other;
      other.title = "Written meanwhile";
      EXPECT_TRUE(write_overlay(transcript_, other));
    }
    o.unread_completed_turn_id = "turn-1";
    return true;
  });
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_TRUE(*updated);
  // Two runs, one for each read. A change passed to update_overlay must therefore bear being
  // repeated and must not count on its first run being the one that is stored.
  EXPECT_EQ(runs, 2);
  SessionOverlay expected;
  expected.title = "Written meanwhile";
  expected.unread_completed_turn_id = "turn-1";
  EXPECT_EQ(read_overlay(transcript_).value(), expected);

  auto unchanged = update_overlay(transcript_, [](SessionOverlay& o) {
    // The change reports true but sets the value already stored. Only the overlay on disk is
    // checked here, not the returned flag.
    o.unread_completed_turn_id = "turn-1";
    return true;
  });
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(read_overlay(transcript_).value(), expected);
  auto nothing = update_overlay(transcript_, [](SessionOverlay&) { return false; });
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  // With the transcript gone the update must fail rather than leave an overlay for a session that
  // no longer exists. The two files counted below are what the earlier updates left.
  std::filesystem::remove(transcript_);
  EXPECT_FALSE(update_overlay(transcript_, [](SessionOverlay&) { return true; }));
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++files;
  EXPECT_EQ(files, 2u) << "the overlay and the lock, no temporary file";
}

// An update given the overlay its caller read keeps what was written since that read, and
// writes the change as read under the lock whether the caller's overlay was current, stale or
// missing.
TEST_F(OverlayStoreTest, UpdateFromACallersReadKeepsWhatWasWrittenSince) {
  SessionOverlay stale;
  stale.title = "Old";
  // The caller's read may be absent, the default or out of date. In all three cases the file holds
  // another title, and that title must survive.
  const std::optional<SessionOverlay> seen_cases[] = {std::nullopt, SessionOverlay{}, stale};
  for (const auto& seen : seen_cases) {
    SessionOverlay on_disk;
    on_disk.title = "Written meanwhile";
    // Written afresh in every round: the round before left turn-1 in the file, which would hide an
    // update that wrote nothing.
    ASSERT_TRUE(write_overlay(transcript_, on_disk));
    auto updated = update_overlay(transcript_, seen, [](SessionOverlay& o) {
      o.unread_completed_turn_id = "turn-1";
      return true;
    });
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_TRUE(*updated);
    on_disk.unread_completed_turn_id = "turn-1";
    EXPECT_EQ(read_overlay(transcript_).value(), on_disk) << (seen ? seen->title.value_or("default") : "none");
  }
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++files;
  EXPECT_EQ(files, 3u) << "the transcript, the overlay and the lock, no temporary file";
}

// An overlay that would be over the size bound is not written: the file would be refused at its
// next read, and with it the title, the archive flag and the owner binding kept beside.
TEST_F(OverlayStoreTest, AnOverlayOverTheBoundIsNotWritten) {
  SessionOverlay kept;
  kept.title = "Kept";
  kept.owner_account_id = "acct";
  SessionOverlay huge = kept;
  // The model name alone fills the whole bound, so the JSON around it is certain to push the
  // overlay over.
  huge.native_selection = NativeSelection{.model = std::string(kMaxOverlayBytes, 'm'), .effort = std::nullopt};
  using Write = std::function<std::expected<void, StorageError>()>;
  const std::pair<std::string, Write> writes[] = {
      {"write", [&] { return write_overlay(transcript_, huge); }},
      {"prepared write", [&] { return write_overlay(transcript_, huge, prepare_overlay_write(transcript_)); }},
      {"update",
       [&]() -> std::expected<void, StorageError> {
         // The update yields a bool on success, so it is wrapped to fit the common signature; only
         // its error matters here.
         auto r = update_overlay(transcript_, [&](SessionOverlay& o) {
           o = huge;
           return true;
         });
         if (!r) return std::unexpected(std::move(r.error()));
         return {};
       }},
  };
  for (const auto& [name, write] : writes) {
    ASSERT_TRUE(write_overlay(transcript_, kept));
    auto r = write();
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "invalid session overlay file") << name;
    EXPECT_EQ(read_overlay(transcript_).value(), kept) << name;
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++files;
    // An upper bound, so a round passes with or without a lock file in the directory. A temporary
    // file left beside the three others would make four.
    EXPECT_LE(files, 3u) << name << ": the transcript, the overlay and the lock, no temporary file";
  }
  // One at the bound is written and read back.
  SessionOverlay full = kept;
  full.native_selection = NativeSelection{.model = "", .effort = std::nullopt};
  // Encoding with an empty model measures everything but the name, and each 'm' then adds one
  // byte. If the rest took 150 bytes, the name would get kMaxOverlayBytes - 150.
  full.native_selection->model.assign(kMaxOverlayBytes - encode_overlay(full).size(), 'm');
  ASSERT_EQ(encode_overlay(full).size(), kMaxOverlayBytes);
  ASSERT_TRUE(write_overlay(transcript_, full));
  EXPECT_EQ(read_overlay(transcript_).value(), full);
}

TEST_F(OverlayStoreTest, AdoptionAndOwnership) {
  format::SessionMeta header;
  EXPECT_EQ(adopt_session(header, transcript_, " \t").error().message(), "invalid account binding");
  EXPECT_EQ(adopt_session(header, transcript_, "local:me").error().message(), "invalid account binding");
  // A session without an owner counts as belonging to a "local:" account and not to "acct-1", yet
  // a local account cannot be recorded as its owner, as the refusal above shows.
  EXPECT_TRUE(session_belongs_to(header, transcript_, "local:"));
  EXPECT_FALSE(session_belongs_to(header, transcript_, "acct-1"));

  ASSERT_TRUE(adopt_session(header, transcript_, "acct-1"));
  // Adopting again with the same account succeeds, so a caller may repeat it; a different account
  // is refused and the stored owner stays.
  EXPECT_TRUE(adopt_session(header, transcript_, "acct-1"));
  EXPECT_EQ(adopt_session(header, transcript_, "acct-2").error().message(), "the session belongs to another account");
  EXPECT_EQ(read_overlay(transcript_)->owner_account_id, "acct-1");
  EXPECT_TRUE(session_belongs_to(header, transcript_, "acct-1"));
  EXPECT_FALSE(session_belongs_to(header, transcript_, "local:me"));

  // The owner in the transcript's header wins over the overlay's. The overlay still names acct-1,
  // but acct-1 is now refused.
  header.owner_account_id = "acct-9";
  EXPECT_EQ(session_owner(header, transcript_).value(), "acct-9");
  EXPECT_EQ(adopt_session(header, transcript_, "acct-1").error().message(), "the session belongs to another account");

  dovek_log::Capture log;
  put("{");
  // "local:x" would match a session with no owner, so false here shows that an unreadable overlay
  // is not taken for an ownerless one. It is also logged, once.
  EXPECT_FALSE(session_belongs_to(format::SessionMeta{}, transcript_, "local:x"));
  EXPECT_EQ(log_testing::with_message(log, "unreadable session owner").size(), 1u);
}

TEST_F(OverlayStoreTest, TwoProcessesAdoptingOneSessionOneWins) {
  for (int round = 0; round < 5; ++round) {
    // Every round must start without an owner, or the previous winner's name would decide it.
    std::filesystem::remove(overlay_path(transcript_));
    pid_t kids[2];
    for (int i = 0; i < 2; ++i) {
      kids[i] = ::fork();
      if (kids[i] == 0) {
        // The child reports through its exit status and leaves with _exit, which runs no
        // destructors or exit handlers. Otherwise it would carry on as a second copy of the test
        // on the same directory.
        auto r = adopt_session(format::SessionMeta{}, transcript_, i == 0 ? "a" : "b");
        ::_exit(r ? 0 : 1);
      }
    }
    int wins = 0;
    for (pid_t k : kids) {
      int status = 0;
      ::waitpid(k, &status, 0);
      // A child ended by a signal has no exit status and counts as a loss, not a win.
      wins += WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    EXPECT_EQ(wins, 1);
  }
}

TEST_F(OverlayStoreTest, CleanupRemovesQuietly) {
  dovek_log::Capture log;
  ASSERT_TRUE(write_overlay(transcript_, SessionOverlay{}));
  cleanup_overlay_for_session(transcript_);
  EXPECT_FALSE(std::filesystem::exists(overlay_path(transcript_)));
  // The second cleanup finds nothing to remove, and that must not be logged as a failure.
  cleanup_overlay_for_session(transcript_);
  EXPECT_TRUE(log_testing::with_message(log, "failed to remove session overlay").empty());
}

TEST_F(OverlayStoreTest, SessionFileMustBeRegular) {
  auto link = dir_.path() / "link.jsonl";
  std::filesystem::create_symlink(transcript_, link);
  // The link points at a transcript that passes on the next line, so the check looks at the name
  // itself and does not follow it.
  EXPECT_EQ(check_session_file(link).error().message(), "invalid session file");
  EXPECT_TRUE(check_session_file(transcript_));
}

}  // namespace
}  // namespace dovek_session_store::overlay
