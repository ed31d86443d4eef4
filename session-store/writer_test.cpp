/*
 * Exercises the session writer against a temporary home: records are appended through a
 * SessionWriter, then the transcript is read back as raw lines, through the reader or through the
 * overlay, so the writer is judged by what is on disk. The WriterTest fixture hands out writers
 * that have written nothing yet. The first append brings the file and its header into being, which
 * is why many tests append a turn-complete record before they measure a length. Saved lengths are
 * the common measure for truncation, rollback and line offsets. Shared transcripts are played by a
 * second writer opened on the same path, and crashes by raw bytes appended past the writers.
 */
#include "session-store/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "log/log.h"
#include "session-store/log_testing.h"
#include "session-store/overlay.h"
#include "session-store/reader.h"
#include "session-store/recency.h"
#include "testing/file_size_limit.h"
#include "testing/memory_room.h"
#include "testing/temp_home.h"

namespace dovek_session_store::writer {
namespace {

using format::ItemKind;

// Splits at line feeds and drops them, so a last line without its feed looks the same as a
// finished one. A file that cannot be opened gives an empty vector. Index 0 is the header in a
// transcript, and the first record is at index 1.
std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A line that is no valid record makes value() throw, which fails the running test, so callers
// need no check of their own.
format::SessionLine parse(const std::string& l) { return format::read_line(l).value(); }

// The mask drops the file type bits that st_mode also carries, so the result compares directly
// with 0700 or 0600.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class WriterTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths() { return dovek_config::paths::Paths::from_root(state_root()).value(); }
  // The writer has touched no file yet. Tests rely on these arguments: the header must show
  // "model-a" and "/work", and "model-a" is also how a test sees that no model change was read
  // back.
  SessionWriter fresh() { return SessionWriter::create_for_model_target(paths(), "prov", "model-a", "/work").value(); }
  // ASSERT_TRUE needs a void function and leaves only this helper when it fails; the calling test
  // records the failure and runs on.
  static void user(SessionWriter& w, std::string text) {
    ASSERT_TRUE(w.append_user_with_contexts(text, {}, {}, {}, {}));
  }
  static uint64_t size(const SessionWriter& w) { return w.saved_len().value(); }
};

TEST_F(WriterTest, NothingOnDiskUntilTheFirstWrite) {
  // The root is taken away first, so its absence at the end shows that none of the calls below
  // made a folder or a file.
  std::filesystem::remove_all(state_root());
  {
    // The inner scope ends the writer before the last check, so its destructor is covered as well.
    auto w = fresh();
    EXPECT_FALSE(w.is_materialized());
    EXPECT_EQ(size(w), 0u);
    // With nothing written the length is 0, so cutting to 0 is a success with no work, while any
    // other offset names bytes that do not exist and is refused.
    EXPECT_TRUE(w.truncate_to(0));
    EXPECT_EQ(w.truncate_to(10).error().message(), "truncate_to on a deferred writer requires offset == 0");
    // No input has been recorded, so there is no point to go back to, and that counts as success.
    EXPECT_TRUE(w.rollback_user());
    w.begin_turn("t0", 5);
  }
  EXPECT_FALSE(std::filesystem::exists(state_root()));
}

TEST_F(WriterTest, FirstAppendWritesTheHeaderThenTheRecord) {
  std::filesystem::remove_all(state_root());
  auto w = fresh();
  // One append gives two lines: the header, delayed until now, and the model change itself. The
  // header keeps "model-a", the model at creation, and the change to "model-b" is a record of its
  // own.
  ASSERT_TRUE(w.append_model_changed("model-b"));
  auto lines = lines_of(w.path());
  ASSERT_EQ(lines.size(), 2u);
  auto head = parse(lines[0]);
  ASSERT_EQ(head.item.kind(), ItemKind::Meta);
  // The header's time is fixed in the writer and can be asked for. The same instant appears as the
  // line's time, as created_at in whole seconds and in the file name.
  EXPECT_EQ(head.ts, w.header_ts());
  EXPECT_FALSE(head.turn_id);
  EXPECT_FALSE(head.recency_at_unix_ms);
  // This reference points into head, which has to stay alive while meta is used.
  const auto& meta = head.item.get<ItemKind::Meta>();
  EXPECT_EQ(meta.id, w.session_id());
  EXPECT_EQ(meta.created_at, w.header_ts().seconds);
  EXPECT_EQ(meta.model, "model-a");
  EXPECT_EQ(meta.cwd, "/work");
  EXPECT_EQ(meta.cli_version, "0.1.116");  // the program's own version
  EXPECT_EQ(parse(lines[1]).item.kind(), ItemKind::ModelChanged);
  // The writer's own idea of the length must agree with the file, since rollback and truncation
  // work with these numbers.
  EXPECT_EQ(size(w), std::filesystem::file_size(w.path()));

  // Whole conversations: the state root, its folders and the transcript are the owner's alone.
  EXPECT_EQ(mode_of(state_root()), 0700u);
  EXPECT_EQ(mode_of(state_root() / "sessions"), 0700u);
  EXPECT_EQ(mode_of(w.path()), 0600u);
  EXPECT_TRUE(dovek_formats::is_canonical_uuid(w.session_id()));
  EXPECT_EQ(w.path().filename(), transcript_file_name(w.header_ts(), w.session_id()));
}

TEST_F(WriterTest, FileNameIsTheUtcCreationInstant) {
  auto t = dovek_formats::Timestamp::from_unix(1772615103);  // 2026-03-04 09:05:03 UTC
  // Month, day and time fields are padded to two digits, as in 0304 and 090503, so names sort in
  // order of creation.
  EXPECT_EQ(transcript_file_name(t, "id"), "20260304T090503Z-id.jsonl");
  // Both writers will mostly be made within the same second, so it is the session id in the name
  // that keeps their paths apart.
  auto a = fresh(), b = fresh();
  EXPECT_NE(a.path(), b.path());
}

TEST_F(WriterTest, ExistingFileAtMaterialisationIsLeftAlone) {
  auto w = fresh();
  // The writer makes its folders at the first write, so the test has to make the folder itself
  // before it can put a file in the way.
  std::filesystem::create_directories(w.path().parent_path());
  // The temporary stream is closed at the end of the statement, so "mine" is on disk before the
  // append runs.
  std::ofstream(w.path()) << "mine";
  auto r = w.append_turn_complete();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io()->kind(), dovek_fs::io::ErrorKind::AlreadyExists);
  // A failed start must not count as a started transcript, or later appends would go into a file
  // that belongs to someone else.
  EXPECT_FALSE(w.is_materialized());
  EXPECT_EQ(lines_of(w.path()), std::vector<std::string>{"mine"});
}

// Another run listing the sessions while this one starts its transcript never finds the file
// without its header: it appears with its first line already in it, where an empty file made the
// listing warn about an unsummarizable session that was only being made.
TEST_F(WriterTest, ATranscriptAppearsWithItsHeader) {
  // An empty file would be seen only if the stat below fell between its creation and its first
  // write. That is a matter of timing, so it is tried many times.
  constexpr int kRuns = 200;
  // This writer is asked for its path alone and dropped without a write. The folder must exist
  // before it can be watched.
  const auto dir = fresh().path().parent_path();
  std::filesystem::create_directories(dir);
  // Reads do not block; the waiting is left to poll, which has a time limit.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // Both ways for a name to turn up are watched, creation in place and a rename into the folder.
  // The watch is set before the thread starts, so no event is missed.
  ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  // Nothing between here and join() may return early: destroying a thread that is still joinable
  // ends the whole process. That is why the loop below uses no ASSERT.
  std::thread starts([&] {
    for (int i = 0; i < kRuns; ++i) {
      auto w = fresh();
      EXPECT_TRUE(w.materialize());
    }
  });
  int seen = 0, empty = 0;
  while (seen < kRuns) {
    pollfd p{watch, POLLIN, 0};
    // Ten seconds without an event, or an error, ends the wait. The count then falls short of
    // kRuns and the check below fails instead of the test hanging.
    if (::poll(&p, 1, 10'000) <= 0) break;
    // The events are read in place through a cast, so the buffer needs their alignment.
    alignas(inotify_event) char buf[8192];
    const ssize_t n = ::read(watch, buf, sizeof buf);
    // One read can return several events. A failed read gives -1 and the loop body is skipped.
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // Events vary in size: len counts the name with its padding, and is 0 when there is no name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      const std::string name = e->len ? e->name : "";
      // Files under other names, such as one written first and renamed later, are no transcripts
      // and must not be counted.
      if (!name.ends_with(".jsonl")) continue;
      ++seen;
      struct stat st {};
      // A stat that fails is not counted as empty; only a file that is there and has no bytes is.
      if (::stat((dir / name).c_str(), &st) == 0 && st.st_size == 0) ++empty;
    }
  }
  starts.join();
  ::close(watch);
  EXPECT_EQ(seen, kRuns);
  EXPECT_EQ(empty, 0) << "of " << seen << " transcripts";
}

// A transcript folder that is a link to a directory elsewhere (a store moved to another disk) is
// written through, whichever folder on the way is the link.
TEST_F(WriterTest, TranscriptFoldersReachedThroughLinksAreWrittenThrough) {
  const std::filesystem::path elsewhere = home() / "elsewhere";
  struct Case {
    std::string name;
    std::filesystem::path link;  // made a link to `elsewhere`
    bool subagent;
  };
  const Case cases[] = {
      {"sessions", state_root() / "sessions", false},
      {"state root", state_root(), false},
      {"subagents", state_root() / "subagents", true},
  };
  for (const auto& c : cases) {
    // remove_all takes away a link itself and does not follow it, so the link left by the previous
    // case goes here and its target is emptied separately on the next line.
    std::filesystem::remove_all(state_root());
    std::filesystem::remove_all(elsewhere);
    std::filesystem::create_directories(elsewhere);
    // Only the parent is made: creating the link fails if something already stands at its own
    // path.
    std::filesystem::create_directories(c.link.parent_path());
    std::filesystem::create_directory_symlink(elsewhere, c.link);
    auto w = c.subagent
                 ? SessionWriter::create_subagent_for_model_target(paths(), "p", "m", "/w", "root1", "child1", "review")
                       .value()
                 : fresh();
    ASSERT_TRUE(w.append_turn_complete()) << c.name;
    // The header and the record are both read through the path the writer reports, link included.
    EXPECT_EQ(lines_of(w.path()).size(), 2u) << c.name;
    // The writer must not replace the link by a real folder, which would split the store between
    // two places.
    EXPECT_TRUE(std::filesystem::is_symlink(c.link)) << c.name;
  }
}

TEST_F(WriterTest, AccountBinding) {
  auto w = fresh();
  // An id of blanks alone is refused and leaves the session unbound, so the next call can still
  // bind it.
  EXPECT_EQ(w.bind_account("  ").error().message(), "malformed session header: invalid account binding");
  // Surrounding blanks do not make an id invalid, and they are not trimmed: the header below holds
  // " acct " with both spaces.
  ASSERT_TRUE(w.bind_account(" acct "));
  EXPECT_EQ(w.bind_account("other").error().message(), "malformed session header: invalid account binding");
  ASSERT_TRUE(w.append_turn_complete());
  EXPECT_EQ(parse(lines_of(w.path())[0]).item.get<ItemKind::Meta>().owner_account_id, " acct ");
  // The account is part of the header line. Once that line is written a binding could no longer
  // reach it, so it is refused with a message of its own.
  EXPECT_EQ(w.bind_account("x").error().message(), "malformed session header: cannot bind a materialized session");
  // A reopened session already has its header on disk and counts as materialized from the start.
  auto reopened = SessionWriter::open_existing(w.path(), w.session_id(), w.spool_dir(), "/work").value();
  EXPECT_EQ(reopened.bind_account("x").error().message(),
            "malformed session header: cannot bind a materialized session");
}

TEST_F(WriterTest, RefusedAtCreation) {
  // The byte 0xff cannot occur in UTF-8, so this folder could not be written into the JSON header.
  // The refusal comes at creation, before there is anything to append.
  auto bad_cwd = SessionWriter::create_for_model_target(paths(), "p", "m", std::string("/w/\xff"));
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error().message(), "path contains invalid UTF-8 characters");
  ASSERT_TRUE(bad_cwd.error().json());
  // The root id names a folder and the child id names a file, so both are held to a small set of
  // characters. In "../x" the first one outside it is the dot, and that is the one reported.
  auto bad_root = SessionWriter::create_subagent_for_model_target(paths(), "p", "m", "/w", "../x", "c", "task");
  EXPECT_EQ(bad_root.error().message(), "root_session_id contains disallowed character '.'; allowed: [A-Za-z0-9_-]");
  auto bad_child = SessionWriter::create_subagent_for_model_target(paths(), "p", "m", "/w", "root", "", "task");
  EXPECT_EQ(bad_child.error().message(), "child_id must not be empty");
}

TEST_F(WriterTest, SubagentSessionsLiveUnderTheirRoot) {
  // The path comes from the two ids alone, with no time stamp in it, unlike that of a top-level
  // session. Spooled tool output goes to a folder beside the transcript.
  auto w =
      SessionWriter::create_subagent_for_model_target(paths(), "p", "m", "/w", "root1", "child1", "review").value();
  EXPECT_EQ(w.path(), state_root() / "subagents" / "root1" / "child1.jsonl");
  EXPECT_EQ(w.spool_dir(), state_root() / "subagents" / "root1" / "tool_outputs");
  ASSERT_TRUE(w.append_turn_complete());
  // Taken by value, because the parsed line is a temporary that is gone after this statement.
  auto meta = parse(lines_of(w.path())[0]).item.get<ItemKind::Meta>();
  EXPECT_EQ(meta.id, "child1");
  ASSERT_TRUE(meta.subagent);
  EXPECT_EQ(meta.subagent->task_name, "review");
  EXPECT_EQ(mode_of(state_root() / "subagents" / "root1"), 0700u);
}

TEST_F(WriterTest, TurnStampsAndRecency) {
  auto w = fresh();
  user(w, "before any turn");
  auto l1 = parse(lines_of(w.path())[1]);
  EXPECT_FALSE(l1.turn_id);
  // Without a turn there is no start time to use, so the user line takes its own time as its
  // recency.
  EXPECT_EQ(l1.recency_at_unix_ms, l1.ts.unix_ms());

  w.begin_turn("t1", 1000);
  user(w, "hello");
  ASSERT_TRUE(w.append_assistant("hi", {}, {}, false));
  ASSERT_TRUE(w.append_external_permission("ask"));
  auto lines = lines_of(w.path());
  auto u = parse(lines[2]), a = parse(lines[3]), p = parse(lines[4]);
  EXPECT_EQ(u.turn_id, "t1");
  // Within a turn the user line carries the time given to begin_turn, not the moment it was
  // written.
  EXPECT_EQ(u.recency_at_unix_ms, 1000);
  EXPECT_EQ(a.turn_id, "t1");
  // Only the input moves recency; the reply belongs to the turn but says nothing about when the
  // session was last used.
  EXPECT_FALSE(a.recency_at_unix_ms);
  // A permission change belongs to no turn, even when one is running, so it carries neither stamp.
  EXPECT_FALSE(p.turn_id);
  EXPECT_FALSE(p.recency_at_unix_ms);

  auto o = overlay::read_overlay(w.path()).value();
  EXPECT_EQ(o.recency_turn_id, "t1");
  // The clock went back (1000 is long before the first line's time): recency still moves on.
  EXPECT_EQ(o.recency_at_unix_ms, l1.ts.unix_ms() + 1);
}

// A turn its caller has just indexed begins without a second look at the overlay (begin_turn's
// would write the removed overlay anew), and its lines carry it as begin_turn's do.
TEST_F(WriterTest, ATurnIndexedByItsCallerBeginsWithoutIndexingItAgain) {
  auto w = fresh();
  // Puts the transcript on disk, so that there is a session file to index.
  ASSERT_TRUE(w.append_turn_complete());
  ASSERT_TRUE(recency::advance(w.path(), "t1", 1000));
  std::filesystem::remove(overlay::overlay_path(w.path()));
  w.begin_indexed_turn("t1", 1000);
  EXPECT_FALSE(std::filesystem::exists(overlay::overlay_path(w.path())));
  user(w, "hello");
  auto u = parse(lines_of(w.path()).back());
  EXPECT_EQ(u.turn_id, "t1");
  EXPECT_EQ(u.recency_at_unix_ms, 1000);
  // The stamped line indexes its turn as ever.
  EXPECT_EQ(overlay::read_overlay(w.path())->recency_turn_id, "t1");
}

// A record whose time lies before 1970 carries that time as a negative recency, in its line and
// in the overlay, not one pushed to the far future.
TEST_F(WriterTest, ARecordBefore1970KeepsItsNegativeRecency) {
  auto w = fresh();
  ASSERT_TRUE(w.append_turn_complete());
  // The nanoseconds count forward from the second: -2 s plus 0.5 s is -1.5 s, so the recency is
  // -1500 ms.
  const auto before = dovek_formats::Timestamp::from_unix(-2, 500'000'000);  // 1969-12-31T23:59:58.5Z
  ASSERT_TRUE(w.write_record(before, format::SessionItem::make<ItemKind::User>(format::UserItem{})));
  const auto line = lines_of(w.path()).back();
  // The raw text is searched as well as the parsed value, so a number written wrongly and read
  // back by the same mistake would still show.
  EXPECT_NE(line.find("\"recency_at_unix_ms\":-1500,"), std::string::npos) << line;
  EXPECT_EQ(parse(line).recency_at_unix_ms, -1500);
  EXPECT_EQ(overlay::read_overlay(w.path())->recency_at_unix_ms, -1500);
  // -90000 lies before -1500, so recency moves on by the smallest step, to -1499. The rule is the
  // same on both sides of zero.
  ASSERT_TRUE(recency::advance(w.path(), std::nullopt, -90'000));
  EXPECT_EQ(overlay::read_overlay(w.path())->recency_at_unix_ms, -1499);
}

// Recency only grows: a new turn takes its own time if that is later than the stored one,
// otherwise the stored one plus 1. From 5000, turn "a" at 4000 gives 5001, and turn "b" at 9000
// gives 9000.
TEST_F(WriterTest, RecencyAdvance) {
  auto w = fresh();
  ASSERT_TRUE(w.append_turn_complete());
  overlay::SessionOverlay o;
  o.recency_at_unix_ms = 5000;
  ASSERT_TRUE(overlay::write_overlay(w.path(), o));
  ASSERT_TRUE(recency::advance(w.path(), "a", 4000));
  EXPECT_EQ(overlay::read_overlay(w.path())->recency_at_unix_ms, 5001);
  ASSERT_TRUE(recency::advance(w.path(), "b", 9000));
  EXPECT_EQ(overlay::read_overlay(w.path())->recency_at_unix_ms, 9000);
  // A turn that is already indexed leaves the overlay as it is, even with a later time; 9500 would
  // otherwise have been taken.
  ASSERT_TRUE(recency::advance(w.path(), "b", 9500));  // already indexed: nothing written
  EXPECT_EQ(overlay::read_overlay(w.path())->recency_at_unix_ms, 9000);
  // Without a turn id there is nothing to recognise as already indexed, so the value moves on from
  // 9000 to 9001 and the stored turn id is cleared.
  ASSERT_TRUE(recency::advance(w.path(), std::nullopt, 1));
  EXPECT_EQ(overlay::read_overlay(w.path())->recency_at_unix_ms, 9001);
  EXPECT_FALSE(overlay::read_overlay(w.path())->recency_turn_id);
}

TEST_F(WriterTest, SymlinkedTranscriptStillAppendsButRecencyIsLogged) {
  auto w = fresh();
  ASSERT_TRUE(w.append_turn_complete());
  auto link = w.path().parent_path() / "link.jsonl";
  std::filesystem::create_symlink(w.path(), link);
  // Opening follows the link and works, while the recency index refuses a linked path. The two
  // part ways only once a user line is appended.
  auto via_link = SessionWriter::open_existing(link, "s", w.spool_dir(), "/w").value();
  dovek_log::Capture log;
  // The line is already in the transcript when indexing fails, so the append reports success and
  // the failure goes to the log. Capturing has to begin before this call.
  ASSERT_TRUE(via_link.append_user_with_contexts("x", {}, {}, {}, {}));
  auto warned = log_testing::with_message(log, "could not index committed turn recency");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(log_testing::field(warned[0], "error"), "invalid session file");
  EXPECT_EQ(warned[0].target, "dovek_session_store::writer::recency");
}

TEST_F(WriterTest, RollbackPoint) {
  // Each case says what follows a user line and whether that line can still be taken back
  // afterwards.
  struct Case {
    std::string name;
    std::function<void(SessionWriter&)> after_user;
    bool rolls_back;
  };
  format::ToolResultItem small;
  small.call_id = "c1";
  small.content = "ok";
  format::CredentialFill fill{"c", "https://a.example", format::CredentialFillStatus::Filled, 2};
  // Tool results and goal records leave the rollback point standing and go away together with the
  // input. A reply, a shell command, a credential fill, a compaction or an external reply drops
  // the point, so rollback then changes nothing.
  const Case cases[] = {
      {"nothing", [](SessionWriter&) {}, true},
      {"tool result", [&](SessionWriter& w) { ASSERT_TRUE(w.append_tool_result(small)); }, true},
      {"usage and goal records", [](SessionWriter& w) { ASSERT_TRUE(w.append_goal_clear("g")); }, true},
      {"assistant", [](SessionWriter& w) { ASSERT_TRUE(w.append_assistant("a", {}, {}, false)); }, false},
      {"shell",
       [](SessionWriter& w) {
         ASSERT_TRUE(w.append_user_shell({"ls", "", {}, {}}));
       },
       false},
      {"credential fill", [&](SessionWriter& w) { ASSERT_TRUE(w.append_browser_credential_fill(fill)); }, false},
      {"compaction",
       [](SessionWriter& w) { ASSERT_TRUE(w.append_compaction(/*automatic=*/true, "s", "h", 1, 1, {}, {}, {})); },
       false},
      {"external reply", [](SessionWriter& w) { ASSERT_TRUE(w.append_external_reply("i", "t")); }, false},
  };
  for (const auto& c : cases) {
    auto w = fresh();
    // The header must be on disk before the length is taken. Otherwise the length would be 0,
    // which a rollback to the start of the user line could not reach.
    ASSERT_TRUE(w.append_turn_complete());
    uint64_t before = size(w);
    user(w, "take me back");
    c.after_user(w);
    ASSERT_TRUE(w.rollback_user()) << c.name;
    // Compares two truths, so a case fails both when a rollback is missing and when one happens
    // that should not.
    EXPECT_EQ(size(w) == before, c.rolls_back) << c.name;
    uint64_t now = size(w);
    // The point is used up by the first rollback. Were it kept, a later call could cut away lines
    // written since.
    ASSERT_TRUE(w.rollback_user());
    EXPECT_EQ(size(w), now) << c.name << ": a second rollback changes nothing";
  }
  // Every input record sets the point.
  auto w = fresh();
  ASSERT_TRUE(w.append_turn_complete());
  // The last entry takes the same credential fill as a case above. Recorded as a finished browser
  // action it is an input and sets the point, while as a plain fill it drops it.
  const std::function<void()> inputs[] = {
      [&] { ASSERT_TRUE(w.append_goal_turn("g")); },
      [&] { ASSERT_TRUE(w.append_automation_turn("a", "t")); },
      [&] { ASSERT_TRUE(w.append_task_notification("t", format::TaskKind::CloudTask, "x")); },
      [&] { ASSERT_TRUE(w.append_agent_message_turn({})); },
      [&] { ASSERT_TRUE(w.append_root_message_turn({})); },
      [&] { ASSERT_TRUE(w.append_browser_action_complete(fill)); },
  };
  for (const auto& input : inputs) {
    // The rollback in the previous round restored the length, so each input starts from the same
    // place and is measured alone.
    uint64_t before = size(w);
    input();
    ASSERT_TRUE(w.rollback_user());
    EXPECT_EQ(size(w), before);
  }
}

// An input whose line cannot be written leaves the point at its own start: the earlier input and
// whatever follows the failed one stay out of a later rollback.
TEST_F(WriterTest, AFailedInputLeavesThePointAtItsOwnStart) {
  format::PersistedImage unwritable;
  unwritable.mime = "image/png";
  unwritable.path = std::filesystem::path("\xff.png");  // not UTF-8: the line cannot be encoded
  struct Case {
    std::string name;
    std::function<void(SessionWriter&)> after_failure;
  };
  const Case cases[] = {
      {"rollback at once", [](SessionWriter&) {}},
      {"assistant reply", [](SessionWriter& w) { ASSERT_TRUE(w.append_assistant("reply", {}, {}, false)); }},
  };
  for (const auto& c : cases) {
    auto w = fresh();
    user(w, "keep me");
    // A point still at "keep me" would make the next rollback delete that line, although the input
    // that failed was a later one.
    ASSERT_FALSE(w.append_user_with_contexts("lost", {unwritable}, {}, {}, {})) << c.name;
    c.after_failure(w);
    // Taken after the failure and whatever followed it, so equality below means that the rollback
    // removed nothing.
    uint64_t now = size(w);
    ASSERT_TRUE(w.rollback_user()) << c.name;
    EXPECT_EQ(size(w), now) << c.name;
  }
}

// Two runs append to one transcript (concurrent resumes): a rollback takes back only this run's
// own input, and nothing when another run's lines came after it or between its lines.
TEST_F(WriterTest, ARollbackNeverTakesAnotherRunsLines) {
  format::ToolResultItem small;
  small.call_id = "c1";
  small.content = "ok";
  struct Case {
    std::string name;
    std::function<void(SessionWriter& mine, SessionWriter& other)> after_user;
    bool rolls_back;
  };
  const Case cases[] = {
      {"own lines only", [&](SessionWriter& mine, SessionWriter&) { ASSERT_TRUE(mine.append_tool_result(small)); },
       true},
      {"another run's line after", [](SessionWriter&, SessionWriter& other) { user(other, "theirs"); }, false},
      {"another run's line between",
       [&](SessionWriter& mine, SessionWriter& other) {
         // The order on disk is mine, theirs, mine. The last line is this run's own, so a look at
         // the end of the file would not be enough to notice the foreign line in the middle.
         user(other, "theirs");
         ASSERT_TRUE(mine.append_tool_result(small));
       },
       false},
  };
  for (const auto& c : cases) {
    auto mine = fresh();
    ASSERT_TRUE(mine.append_turn_complete());
    // The second writer can be opened only after the first append, since before it there is no
    // file. Both then append to it, each with its own rollback point.
    auto other = SessionWriter::open_existing(mine.path(), mine.session_id(), mine.spool_dir(), "/work").value();
    const uint64_t before = size(mine);
    user(mine, "mine");
    c.after_user(mine, other);
    const uint64_t grown = size(mine);
    // Declining to roll back is a success, not an error; the length is what tells the two outcomes
    // apart.
    ASSERT_TRUE(mine.rollback_user()) << c.name;
    EXPECT_EQ(size(mine), c.rolls_back ? before : grown) << c.name;
    if (!c.rolls_back) {
      const std::string text = dovek_testing::read_file(mine.path());
      EXPECT_NE(text.find("theirs"), std::string::npos) << c.name;
      EXPECT_NE(text.find("mine"), std::string::npos) << c.name;
    }
  }
}

TEST_F(WriterTest, OffsetsAreWhereTheLineStarts) {
  auto w = fresh();
  ASSERT_TRUE(w.append_turn_complete());
  uint64_t n = size(w);
  format::ToolResultItem r;
  r.call_id = "c";
  r.content = "done";
  // An append of a tool result returns the offset where its line starts, which is the length just
  // before the call.
  EXPECT_EQ(w.append_tool_result(r).value(), n);
  uint64_t m = size(w);
  // A reply returns its start offset too, together with the images it linked; this one has none.
  auto reply = w.append_assistant("text", {}, {}, true);
  EXPECT_EQ(reply->offset, m);
  EXPECT_TRUE(reply->linked_images.empty());
  uint64_t k = size(w);
  // A permission change is the exception: it returns the end of its line, so the result equals the
  // new length.
  auto end = w.append_external_permission("full").value();
  EXPECT_EQ(end, size(w));
  EXPECT_GT(end, k);

  std::ifstream in(w.path(), std::ios::binary);
  // Seeking to the returned offset and reading one line has to give exactly that record, which
  // shows that the offset is usable and not merely equal to a length.
  in.seekg(static_cast<std::streamoff>(n));
  std::string l;
  std::getline(in, l);
  EXPECT_EQ(parse(l).item.get<ItemKind::ToolResult>().content, "done");
}

// Stands in for the flush of a permission change and fails without looking at the descriptor. EIO
// is error 5, the number in the expected message.
[[nodiscard]] std::expected<void, dovek_fs::io::IoError> failing_flush(int) {
  return std::unexpected(dovek_fs::io::IoError::from_errno(EIO));
}

// A permission change that is not on stable storage when the call fails is taken back: the file
// holds only what the caller was told, and the next change follows the last good line.
TEST_F(WriterTest, APermissionChangeThatFailsLeavesNoLine) {
  struct Case {
    const char* what;
    bool fail_write;
    std::string message;
  } cases[] = {
      {"write", true, "File too large (os error 27)"},
      {"flush", false, "Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = fresh();
    ASSERT_TRUE(w.append_external_permission("ask"));
    const auto before = lines_of(w.path());
    // Starts as a success holding 0, so the check below passes only if the chosen branch really
    // stored an error.
    std::expected<uint64_t, StorageError> r;
    if (c.fail_write) {
      // Ten bytes are fewer than the line needs, so the write fails with EFBIG, error 27. The
      // limit ends with this block, which lets the last append of the case go through.
      dovek_testing::FileSizeLimit limit(size(w) + 10);
      r = w.append_external_permission("full");
    } else {
      // The hook is static and shared by all writers. It is put back right after the call and
      // before the checks, so a failing check cannot leave it in place for later tests.
      auto saved = std::exchange(SessionWriter::permission_sync(), &failing_flush);
      r = w.append_external_permission("full");
      SessionWriter::permission_sync() = saved;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(lines_of(w.path()), before);
    // UINT64_MAX as the bound takes in the whole file.
    EXPECT_EQ(reader::load_before(w.path(), UINT64_MAX)->external_permission(), "ask");

    auto end = w.append_external_permission("plan");
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, size(w));
    auto after = lines_of(w.path());
    // Exactly one line more: remains of the failed line would show up here as an extra line, or
    // glued to the new one.
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(reader::load_before(w.path(), UINT64_MAX)->external_permission(), "plan");
  }
}

TEST_F(WriterTest, RecordsCarryTheirArguments) {
  auto w = fresh();
  // The same failure is recorded without a turn and then within "t9", to compare how the turn
  // appears.
  ASSERT_TRUE(w.append_stream_failure("provider_error", 1, 2, 3, 4, 5));
  w.begin_turn("t9", 1);
  ASSERT_TRUE(w.append_stream_failure("provider_error", 1, 2, 3, 4, 5));
  ASSERT_TRUE(w.append_compaction(/*automatic=*/false, "sum", "hand", 10, 2, 100, {}, {}));
  ASSERT_TRUE(w.append_compaction(/*automatic=*/true, "sum", "hand", 10, 2, {}, {}, {}));
  // The flag is kept in the writer and marks the user records that follow.
  w.set_unattended(true);
  user(w, "u");
  auto lines = lines_of(w.path());
  // In the record's own data a missing turn is written out as null, while the line as a whole
  // simply has no turn id. The raw text is searched because a parsed value would not tell null
  // from absent.
  EXPECT_NE(lines[1].find(R"("data":{"turn_id":null,)"), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[1].starts_with(R"({"ts":)")) << lines[1];
  EXPECT_FALSE(parse(lines[1]).turn_id);
  EXPECT_EQ(parse(lines[2]).item.get<ItemKind::StreamFailure>().turn_id, "t9");
  EXPECT_NE(lines[3].find(R"("trigger":"manual")"), std::string::npos);
  EXPECT_NE(lines[4].find(R"("trigger":"auto")"), std::string::npos);
  EXPECT_TRUE(parse(lines[5]).item.get<ItemKind::User>().unattended);
}

// A record's text may hold any bytes (a tool's binary output, NUL bytes): the line written is
// still UTF-8 JSON, so the transcript loads again with every record in it.
TEST_F(WriterTest, RecordsOfAnyBytesLoadAgain) {
  auto w = fresh();
  const std::string r = "\xEF\xBF\xBD";
  // The length is given because a C string would stop at the NUL: 10 bytes up to the blank after
  // "and", 1 for 0xff and 5 for " byte" make 16.
  user(w, std::string("nul \0 and \xff byte", 16));
  // 0xc3 opens a two-byte character but "(" does not continue it, so the one byte is replaced and
  // "(" stays. 0xe2 0x82 is a three-byte character cut short and becomes a single replacement, not
  // two.
  format::ToolResultItem result{.call_id = "c1", .content = "out \xc3\x28 \xe2\x82"};
  ASSERT_TRUE(w.append_tool_result(result));
  auto loaded = reader::load_before(w.path(), UINT64_MAX);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The header is loaded into meta and is not among the items.
  ASSERT_EQ(loaded->items.size(), 2u);
  EXPECT_EQ(loaded->items[0].get<ItemKind::User>().text, std::string("nul \0 and ", 10) + r + " byte");
  EXPECT_EQ(loaded->items[1].get<ItemKind::ToolResult>().content, "out " + r + "( " + r);
}

TEST_F(WriterTest, ExternalToolOutputIsSpooledWhenLarge) {
  using R = format::Record;
  auto w = fresh();
  R small{
      R::ToolCompleted{.item_id = "item1", .name = "shell", .output = "short", .success = true, .spool = std::nullopt}};
  // A short output is written as it came, and the returned record equals the one passed in.
  EXPECT_EQ(w.append_external(small).value(), small);
  R large{R::ToolCompleted{
      .item_id = "item2", .name = "shell", .output = std::string(9000, 'x'), .success = true, .spool = std::nullopt}};
  // Callers get back the record as stored. For a large output its text is replaced by a note with
  // a pointer to the spool file, so it differs from the one passed in.
  auto stored = w.append_external(large).value();
  const auto& done = std::get<R::ToolCompleted>(stored.event);
  ASSERT_TRUE(done.spool);
  // The pointer is relative, the session id followed by the item id, with no leading folder.
  EXPECT_EQ(done.spool->path, std::filesystem::path(w.session_id()) / "item2.txt");
  EXPECT_TRUE(done.output.starts_with("Full tool result: "));
  // What the caller holds and what a later load finds must be the same record.
  EXPECT_EQ(parse(lines_of(w.path()).back()).item.get<ItemKind::External>(), stored);

  dovek_log::Capture log;
  R bad_id{R::ToolCompleted{
      .item_id = "item/3", .name = "shell", .output = std::string(9000, 'y'), .success = true, .spool = std::nullopt}};
  // The slash keeps this id from being a file name, so the output cannot be spooled. It then stays
  // in the record in full, with one warning, and the append still succeeds.
  EXPECT_EQ(w.append_external(bad_id).value(), bad_id);
  EXPECT_EQ(log_testing::with_message(log, "external tool output could not be spooled").size(), 1u);

  auto perm = w.append_external(R{R::PermissionChanged{"ask"}});
  ASSERT_TRUE(perm);
  auto last = parse(lines_of(w.path()).back());
  EXPECT_FALSE(last.turn_id);
  EXPECT_EQ(std::get<R::PermissionChanged>(last.item.get<ItemKind::External>().event).mode, "ask");
}

TEST_F(WriterTest, TruncationReconcilesTheUnreadReceipt) {
  auto w = fresh();
  ASSERT_TRUE(w.append_turn_complete());
  uint64_t before_turn = size(w);
  w.begin_turn("turn-a", 10);
  user(w, "q");
  // Taken between the user line and the turn-complete line, so a cut here leaves the turn without
  // its end but still present.
  uint64_t after_turn = size(w);
  ASSERT_TRUE(w.append_turn_complete());
  // Sets the unread mark the way another part of the program would: read, change and write under
  // the metadata lock, so no other change is lost. The lock is released when the lambda returns,
  // before the truncation.
  auto mark = [&] {
    auto lock = overlay::metadata_lock(w.path()).value();
    auto o = overlay::read_overlay(w.path()).value();
    o.unread_completed_turn_id = "turn-a";
    ASSERT_TRUE(overlay::write_overlay(w.path(), o));
  };
  mark();
  // The user line of turn-a survives this cut, so the mark still names a turn that exists and
  // stays.
  ASSERT_TRUE(w.truncate_to(after_turn));
  EXPECT_EQ(overlay::read_overlay(w.path())->unread_completed_turn_id, "turn-a");
  // Now the last line of turn-a goes as well, and the mark with it; it would otherwise point to a
  // turn nobody can find.
  ASSERT_TRUE(w.truncate_to(before_turn));
  EXPECT_FALSE(overlay::read_overlay(w.path())->unread_completed_turn_id);
  mark();
  // A started transcript may be cut to nothing, header included, and the mark set again just
  // before is cleared here too.
  ASSERT_TRUE(w.truncate_to(0));
  EXPECT_FALSE(overlay::read_overlay(w.path())->unread_completed_turn_id);
  EXPECT_EQ(size(w), 0u);
}

// A saved length past the end (one taken from another file, or before a rewind replaced this
// one) cuts nothing: grown with zero bytes, the next line would be glued onto them and lost.
TEST_F(WriterTest, TruncatingPastTheEndLeavesTheFileAsItIs) {
  auto w = fresh();
  user(w, "one");
  const uint64_t whole = size(w);
  ASSERT_TRUE(w.truncate_to(whole + 100));
  EXPECT_EQ(size(w), whole);
  // This value does not fit in a signed file offset, so it is an error and not just a length past
  // the end.
  EXPECT_EQ(w.truncate_to(UINT64_MAX).error().kind(), dovek_fs::io::ErrorKind::InvalidInput);
  user(w, "two");
  auto loaded = reader::load_before(w.path(), UINT64_MAX).value();
  ASSERT_EQ(loaded.items.size(), 2u);
  EXPECT_EQ(loaded.items[1].get<ItemKind::User>().text, "two");
}

// After a crash cut the last line, the next append starts a line of its own, and the torn bytes
// never become a whole line: cut inside a character, they would fail every later load.
TEST_F(WriterTest, ReopeningAfterATornLineKeepsTheNextRecord) {
  // The accented letter takes the two bytes 0xc3 0xa9. Cutting before 0xa9 leaves half a
  // character, and dropping the last byte of the record leaves it whole but without its line feed.
  const std::string record = *format::encode_line(
      {.ts = dovek_formats::Timestamp::from_unix(1000),
       .item = format::SessionItem::make<ItemKind::ModelChanged>(format::ModelChangedItem{"caf\xc3\xa9"})});
  struct Case {
    std::string name;
    std::string tail;
    std::vector<std::string> texts;  // the user records read back
    bool kept;                       // the torn record is read back as well
  };
  const Case cases[] = {
      {"not JSON", R"({"ts":"2026-01-01T00:0)", {"one", "two"}, false},
      {"cut inside a character", record.substr(0, record.find("\xa9")), {"one", "two"}, false},
      {"a whole record without its line feed", record.substr(0, record.size() - 1), {"one", "two"}, true},
  };
  for (const auto& c : cases) {
    auto w = fresh();
    user(w, "one");
    const uint64_t whole = size(w);
    { std::ofstream(w.path(), std::ios::app | std::ios::binary) << c.tail; }
    // Opening settles the torn end before anything is appended, which the length check below sees
    // at once.
    auto again = SessionWriter::open_existing(w.path(), w.session_id(), w.spool_dir(), "/work").value();
    // A complete record only lacks its line feed, so the file grows by 1 byte past the tail. In
    // the other cases the tail is cut and the length returns to that of the finished lines.
    EXPECT_EQ(size(again), c.kept ? whole + c.tail.size() + 1 : whole) << c.name;
    ASSERT_TRUE(again.append_user_with_contexts("two", {}, {}, {}, {}));
    auto loaded = reader::load_before(w.path(), UINT64_MAX);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
    std::vector<std::string> texts;
    for (const auto& item : loaded->items) {
      if (const auto* u = item.get_if<ItemKind::User>()) texts.push_back(u->text);
    }
    EXPECT_EQ(texts, c.texts) << c.name;
    // A model change that was read back shows in the loaded model, so this tells whether the torn
    // record was kept or dropped.
    EXPECT_EQ(loaded->meta.model, c.kept ? "caf\xc3\xa9" : "model-a") << c.name;
  }
}

// The address space a sanitizer reserves leaves no room for a limit on it.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A tail that opens no record (a sparse run of zero bytes past the last line) is cut without
// being read into memory: 512 MiB of it is settled with far less than that to spare.
TEST_F(WriterTest, AHugeTailOfZeroBytesIsCutWithoutHoldingIt) {
  auto w = fresh();
  user(w, "one");
  const uint64_t whole = size(w);
  // Growing the file adds zeros that take no disk space, so half a gigabyte costs the test
  // nothing.
  std::filesystem::resize_file(w.path(), whole + (uint64_t{512} << 20));
  EXPECT_EQ(dovek_testing::within_memory_room([&] {
              auto again = SessionWriter::open_existing(w.path(), w.session_id(), w.spool_dir(), "/work");
              return again && again->saved_len().value() == whole;
            }),
            "held");
  // Asks the file system and not the writer, to show that the cut reached the file itself.
  EXPECT_EQ(std::filesystem::file_size(w.path()), whole);
}
#endif

// A crash can leave the end of the file as zeros, however long. Such a tail is no record and is
// cut off without being read whole; one read call would not even take it past 2 GiB.
TEST_F(WriterTest, ReopeningAfterAZeroFilledTailCutsItOff) {
  // The second tail is 2,147,487,744 bytes. Linux moves at most 2,147,479,552 bytes in one read,
  // so code that expected a single call to fetch it would come up short.
  const uint64_t tails[] = {4096, (uint64_t{2} << 30) + 4096};
  for (uint64_t tail : tails) {
    auto w = fresh();
    user(w, "one");
    const uint64_t whole = size(w);
    std::filesystem::resize_file(w.path(), whole + tail);  // sparse: the zeros take no space
    auto again = SessionWriter::open_existing(w.path(), w.session_id(), w.spool_dir(), "/work");
    ASSERT_TRUE(again) << tail << ": " << again.error().message();
    // The whole tail has to go; zeros left behind would become the beginning of the next line.
    EXPECT_EQ(size(*again), whole) << tail;
    ASSERT_TRUE(again->append_user_with_contexts("two", {}, {}, {}, {}));
    auto loaded = reader::load_before(w.path(), UINT64_MAX);
    ASSERT_TRUE(loaded) << tail << ": " << loaded.error().message();
    std::vector<std::string> texts;
    for (const auto& item : loaded->items) {
      if (const auto* u = item.get_if<ItemKind::User>()) texts.push_back(u->text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"})) << tail;
  }
}

// A run that shares the transcript dies part way through a line: the next line of a run that
// goes on starts a line of its own instead of being glued onto the torn bytes and lost.
TEST_F(WriterTest, AnotherRunsTornLineDoesNotSwallowTheNextRecord) {
  const std::string record = *format::encode_line(
      {.ts = dovek_formats::Timestamp::from_unix(1000),
       .item = format::SessionItem::make<ItemKind::ModelChanged>(format::ModelChangedItem{"caf\xc3\xa9"})});
  struct Case {
    std::string name;
    std::string tail;
    bool kept;  // the torn record is read back as well
  };
  const Case cases[] = {
      {"not JSON", R"({"ts":"2026-01-01T00:0)", false},
      {"cut inside a character", record.substr(0, record.find("\xa9")), false},
      {"a whole record without its line feed", record.substr(0, record.size() - 1), true},
  };
  for (const auto& c : cases) {
    // This writer stays open throughout. What it knew of the file's end is out of date twice over,
    // first by the other run's line and then by the torn bytes.
    auto mine = fresh();
    user(mine, "one");
    auto other = SessionWriter::open_existing(mine.path(), mine.session_id(), mine.spool_dir(), "/work").value();
    ASSERT_TRUE(other.append_user_with_contexts("two", {}, {}, {}, {}));
    { std::ofstream(mine.path(), std::ios::app | std::ios::binary) << c.tail; }
    // There is no reopening here, so the append itself has to look at the end of the file and
    // settle it before it writes.
    ASSERT_TRUE(mine.append_user_with_contexts("three", {}, {}, {}, {}));
    auto loaded = reader::load_before(mine.path(), UINT64_MAX);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
    std::vector<std::string> texts;
    for (const auto& item : loaded->items) {
      if (const auto* u = item.get_if<ItemKind::User>()) texts.push_back(u->text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"})) << c.name;
    EXPECT_EQ(loaded->meta.model, c.kept ? "caf\xc3\xa9" : "model-a") << c.name;
    // Whatever the tail was, the file ends in a finished line, ready for the next append by either
    // run.
    EXPECT_EQ(dovek_testing::read_file(mine.path()).back(), '\n') << c.name;
  }
}

// The offset an append gives is where its line starts, also when a torn line that another run
// left at the end had to be settled first (cut off, or given its line feed).
TEST_F(WriterTest, OffsetsAreWhereTheLineStartsAfterAnotherRunsTornLine) {
  const std::string record =
      *format::encode_line({.ts = dovek_formats::Timestamp::from_unix(1000),
                            .item = format::SessionItem::make<ItemKind::ModelChanged>(format::ModelChangedItem{"m"})});
  const std::pair<std::string, std::string> tails[] = {
      {"not JSON", R"({"ts":"2026-01-01T00:0)"},
      {"a whole record without its line feed", record.substr(0, record.size() - 1)},
  };
  using Append = std::function<uint64_t(SessionWriter&)>;
  // The kinds of append here report a start offset. Each is paired with both tails, six
  // combinations in all.
  const std::pair<std::string, Append> appends[] = {
      {"tool result",
       [](SessionWriter& w) {
         format::ToolResultItem r;
         r.call_id = "c";
         r.content = "mine";
         return w.append_tool_result(r).value();
       }},
      {"assistant", [](SessionWriter& w) { return w.append_assistant("mine", {}, {}, false).value().offset; }},
      {"external reply", [](SessionWriter& w) { return w.append_external_reply("i", "mine").value().offset; }},
  };
  for (const auto& [tail_name, tail] : tails) {
    for (const auto& [append_name, append] : appends) {
      auto mine = fresh();
      user(mine, "one");
      auto other = SessionWriter::open_existing(mine.path(), mine.session_id(), mine.spool_dir(), "/work").value();
      ASSERT_TRUE(other.append_user_with_contexts("two", {}, {}, {}, {}));
      { std::ofstream(mine.path(), std::ios::app | std::ios::binary) << tail; }
      // The record goes in after the torn bytes have been dealt with, so the offset cannot simply
      // be the file length from before the call.
      uint64_t offset = append(mine);
      std::string bytes = dovek_testing::read_file(mine.path());
      // An offset past the end would make the substr below throw, so the test stops here with the
      // names of the pair instead.
      ASSERT_LT(offset, bytes.size()) << tail_name << ", " << append_name;
      // With finished lines up to E and a tail of t bytes, the new line starts at E if the tail is
      // cut and at E+t+1 if it gets its line feed. The earlier length, E+t, is wrong both times.
      EXPECT_TRUE(offset == 0 || bytes[offset - 1] == '\n') << tail_name << ", " << append_name;
      std::string line = bytes.substr(offset, bytes.find('\n', offset) - offset);
      auto parsed = format::read_line(line);
      ASSERT_TRUE(parsed) << tail_name << ", " << append_name << ": " << line;
      // The kept torn record parses as well, so parsing alone would not show that the offset
      // points to the wrong line.
      EXPECT_NE(parsed->item.kind(), ItemKind::ModelChanged) << tail_name << ", " << append_name;
      EXPECT_NE(line.find("\"mine\""), std::string::npos) << tail_name << ", " << append_name << ": " << line;
    }
  }
}

TEST_F(WriterTest, ReopeningWhatIsNotARegularFileFailsAtOnce) {
  // Opening a pipe for reading normally waits until someone opens it for writing. Nobody does
  // here, so an open that waited would hang the test instead of giving the error.
  const auto fifo = state_root() / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto w = SessionWriter::open_existing(fifo, "s", state_root() / "tool_outputs", "/w");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "invalid session file");
}

TEST_F(WriterTest, SpoolPointersAfterAnOffset) {
  auto w = fresh();
  // A session with no file yet has no pointers, and asking for them is not an error.
  EXPECT_TRUE(w.spool_pointers_after(0)->empty());
  auto result = [&](std::string id, bool spooled) {
    format::ToolResultItem r;
    r.call_id = id;
    r.content = "c";
    // The path has the form the writer gives to spooled output, session id and then file name. No
    // such file is made: the pointers are collected from the records alone.
    if (spooled) r.spool = format::SpoolPointer{w.session_id() + "/" + id + ".txt", 1, 0, 1};
    ASSERT_TRUE(w.append_tool_result(r));
  };
  result("a", true);
  // From here on the search leaves out "a", whose line ends at this offset.
  uint64_t from = size(w);
  result("b", false);
  { std::ofstream(w.path(), std::ios::app) << "not a line\n\n"; }
  auto again = SessionWriter::open_existing(w.path(), w.session_id(), w.spool_dir(), "/work").value();
  result("c", true);
  auto found = w.spool_pointers_after(from).value();
  // After the offset come "b" without a pointer, a line that is no record, an empty line and "c".
  // The odd lines are passed over, and "c" alone remains.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, std::filesystem::path(w.session_id()) / "c.txt");
  EXPECT_EQ(w.spool_pointers_after(0)->size(), 2u);

  { std::ofstream(w.path(), std::ios::app | std::ios::binary) << "\xe2\x82\n"; }
  // A finished line that is not UTF-8 fails the whole search, unlike text that merely is no
  // record. An incomplete list could be taken for a full one.
  EXPECT_EQ(w.spool_pointers_after(0).error().message(), "stream did not contain valid UTF-8");
}

// The address space a sanitizer reserves leaves no room for a limit on it.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A line that opens no record is skipped without being held: the pointers after 512 MiB of zero
// bytes are found with far less memory than that to spare.
TEST_F(WriterTest, SpoolPointersAfterAHugeLineOfZeroBytes) {
  auto w = fresh();
  format::ToolResultItem r;
  r.call_id = "a";
  r.content = "c";
  r.spool = format::SpoolPointer{w.session_id() + "/a.txt", 1, 0, 1};
  ASSERT_TRUE(w.append_tool_result(r));
  // The zeros are followed by a line feed on the next line, which makes them a finished line in
  // the middle of the file. Without it, the next append would cut them off as a torn tail and
  // nothing would be left to skip.
  std::filesystem::resize_file(w.path(), size(w) + (uint64_t{512} << 20));
  { std::ofstream(w.path(), std::ios::app | std::ios::binary) << "\n"; }
  r.call_id = "b";
  r.spool = format::SpoolPointer{w.session_id() + "/b.txt", 1, 0, 1};
  ASSERT_TRUE(w.append_tool_result(r));
  EXPECT_EQ(dovek_testing::within_memory_room([&] {
              auto found = w.spool_pointers_after(0);
              // Finding both pointers shows that the search went on past the zeros and did not
              // stop at them.
              return found && found->size() == 2;
            }),
            "held");
}

// Blanks have no sparse form: the line of them is written out, and the room left is smaller.
TEST_F(WriterTest, SpoolPointersAfterAHugeLineOfBlanks) {
  auto w = fresh();
  format::ToolResultItem r;
  r.call_id = "a";
  r.content = "c";
  r.spool = format::SpoolPointer{w.session_id() + "/a.txt", 1, 0, 1};
  ASSERT_TRUE(w.append_tool_result(r));
  { std::ofstream(w.path(), std::ios::app | std::ios::binary) << std::string(size_t{48} << 20, ' ') << "\n"; }
  r.call_id = "b";
  r.spool = format::SpoolPointer{w.session_id() + "/b.txt", 1, 0, 1};
  ASSERT_TRUE(w.append_tool_result(r));
  // The line of blanks is 48 MiB and the room is 16 MiB, so a search that held the line in memory
  // could not finish.
  EXPECT_EQ(dovek_testing::within_memory_room(
                [&] {
                  auto found = w.spool_pointers_after(0);
                  return found && found->size() == 2;
                },
                rlim_t{16} << 20),
            "held");
}
#endif

}  // namespace
}  // namespace dovek_session_store::writer
