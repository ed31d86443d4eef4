/*
 * Exercises the session cursor against real files under a temporary home: a transcript, the raw
 * notes, the curated text and the state file. The fixture builds sources and batches from the
 * transcript's current bytes, and the tests commit them and then read the state and folders back.
 * Interrupted commits are staged by writing notes directly without recording them, and damaged
 * transcripts by editing the file between a commit and a reconcile. Committed ranges have to start
 * where the previous one ended, so the order of the commits in a test matters.
 */
#include "memory/store/cursor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "formats/digest.h"
#include "memory/lock.h"
#include "memory/raw_files.h"
#include "memory/store.h"
#include "memory/store/raw_files.h"
#include "testing/temp_home.h"

namespace dovek_memory::store::cursor {
namespace {

namespace fs = std::filesystem;
using raw::MemorySource;
using raw::RawMemoryNote;
using state::LearningCounts;

using dovek_testing::read_file;
using dovek_testing::write_file;

// Holds a store with a project, so two scopes are served, and one transcript that tests may
// rewrite or delete.
class CursorTest : public dovek_testing::TempHomeTest {
 protected:
  CursorTest()
      : store_(*dovek_config::paths::Paths::from_root(state_root()),
               identity::ProjectMemoryIdentity::from_canonical_root("/srv/app"), true),
        transcript_(state_root() / "sessions" / "20250101T000000Z-s1.jsonl") {
    // 300 bytes in three runs of 100 different letters, so that the ranges 0 to 100, 100 to 200
    // and 200 to 300 have different hashes.
    write_file(transcript_, std::string(100, 'a') + std::string(100, 'b') + std::string(100, 'c'));
  }

  std::string project_key() const { return "project:" + store_.project()->key; }
  fs::path raw_dir(MemoryScope scope) const { return store_.scope_paths(scope)->raw_dir; }
  uint64_t length() const { return fs::file_size(transcript_); }

  // The source of the transcript's bytes from `start` to `end`.
  MemorySource source(uint64_t start, uint64_t end, std::string session = "s1") const {
    // The hash is taken from the file as it is now, so a source built before an edit keeps the old
    // hash, while one built afterwards over changed bytes gets a new one.
    const std::string bytes = read_file(transcript_).substr(start, end - start);
    // The time is derived from `end`, which makes two calls for the same range and the same bytes
    // return equal sources. commit_extraction_batch depends on that equality.
    return {std::move(session), start, end, 1700000000 + static_cast<int64_t>(end), dovek_formats::sha256_hex(bytes)};
  }
  // Each pair is a category and a text. The ids are computed from source, scope, category and
  // text, so building the same note twice gives the same ids.
  static RawMemoryNote note(const MemorySource& src, MemoryScope scope,
                            std::vector<std::pair<std::string, std::string>> candidates) {
    std::vector<raw::MemoryCandidate> list;
    for (auto& [category, text] : candidates)
      list.push_back({raw::candidate_id(src, scope, category, text), scope, category, text});
    return RawMemoryNote::create(src, scope, std::move(list)).value();
  }
  // One note per scope, with exactly one task candidate in the project note. That single task is
  // what the repair path counts as one published account.
  std::vector<RawMemoryNote> batch(const MemorySource& src) const {
    return {
        note(src, MemoryScope::Global, {{"fact", "global fact " + std::to_string(src.byte_end)}}),
        note(src, MemoryScope::Project, {{"task", "Task " + std::to_string(src.byte_end)}, {"fact", "project fact"}})};
  }
  // Takes the counts by value, so changes made to them by the commit are lost here. Tests that
  // look at the replaced counts call commit_extraction_batch themselves.
  std::vector<bool> commit(const MemorySource& src, LearningCounts counts = {1, 2, 3, 4, 0}) const {
    auto done = commit_extraction_batch(store_, src, batch(src), counts);
    EXPECT_TRUE(done) << done.error().message();
    return done.value_or(std::vector<bool>{});
  }
  // value() throws on an absent result, so a state that is missing or unreadable ends the test at
  // once.
  state::MemoryState state() const { return state::read_state(store_).value().value(); }
  std::string name(const MemorySource& src) const { return dovek_memory::raw_files::raw_note_file_name(src).value(); }

  MemoryStore store_;
  fs::path transcript_;
};

TEST_F(CursorTest, ASessionWithoutCursorStartsAtZeroAndTouchesNothing) {
  EXPECT_EQ(reconcile_session_cursor(store_, transcript_, "s1", length()), 0u);
  // The lookup alone must not create a state file.
  EXPECT_FALSE(fs::exists(store_.state_file()));
  state::MemoryState zero;
  // An entry at position 0 is treated like no entry: the answer is 0 and the file keeps the same
  // bytes.
  zero.sessions["s1"];
  ASSERT_TRUE(state::write_state(store_, zero));
  const std::string before = read_file(store_.state_file());
  EXPECT_EQ(reconcile_session_cursor(store_, transcript_, "s1", length()), 0u);
  EXPECT_EQ(read_file(store_.state_file()), before);
}

TEST_F(CursorTest, ABatchAndItsCursorMoveTogether) {
  const MemorySource first = source(0, 100);
  EXPECT_EQ(commit(first), (std::vector<bool>{false, false}));
  auto s = state();
  // The position is 100, and the range that moved it starts at 0 and has the first source's hash.
  EXPECT_EQ(s.sessions.at("s1"), (state::MemorySessionState{100, 0, first.content_hash}));
  EXPECT_EQ(s.recent_raw_files.at("global"), std::vector<std::string>{name(first)});
  // The note says "Task 100"; the index holds the title in lower case.
  EXPECT_EQ(s.scopes.at(project_key()).task_titles.at(name(first)), "task 100");
  EXPECT_EQ(s.scopes.at(project_key()).learning, (LearningCounts{1, 2, 3, 4, 0}));
  // The counts go to the project record, and a global note holding only a fact adds no record of
  // its own.
  EXPECT_FALSE(s.scopes.contains("global"));
  auto written = RawMemoryNote::parse(read_file(raw_dir(MemoryScope::Global) / name(first))).value();
  // batch() sets no batch scopes, so these were added by the commit.
  EXPECT_EQ(written.batch_scopes, (std::vector<MemoryScope>{MemoryScope::Global, MemoryScope::Project}));

  // The same batch again: stored already, only the state is written again.
  EXPECT_EQ(commit(first), (std::vector<bool>{true, true}));
  // An equal state shows that the counts were not added twice.
  EXPECT_EQ(state(), s);
  // The next range continues at the cursor; the cursor holds while the transcript only grows.
  EXPECT_EQ(commit(source(100, 200)), (std::vector<bool>{false, false}));
  // The length is now 304, but only bytes 100 to 200 are rehashed, so the position stays at 200.
  write_file(transcript_, read_file(transcript_) + "more");
  EXPECT_EQ(reconcile_session_cursor(store_, transcript_, "s1", length()), 200u);
}

TEST_F(CursorTest, BatchesThatDoNotFitAreRefused) {
  const MemorySource first = source(0, 100);
  commit(first);
  LearningCounts counts;
  struct Case {
    MemorySource source;
    std::vector<RawMemoryNote> notes;
    std::string error;
  };
  // With the position at 100, this range overlaps what was consumed, and the next one leaves a gap
  // of 50 bytes.
  const MemorySource straddling = source(50, 150);
  const MemorySource later = source(150, 200);
  const Case cases[] = {
      {straddling, batch(straddling),
       "raw memory note is malformed: memory source range does not begin at the durable cursor"},
      {later, batch(later), "raw memory note is malformed: memory source range does not begin at the durable cursor"},
      {later,
       {batch(later)[0], batch(straddling)[1]},
       "raw memory note is malformed: raw note batch has mixed source ranges"},
      {later, {batch(later)[0], batch(later)[0]}, "raw memory note is malformed: raw note batch has duplicate scopes"},
  };
  for (const auto& c : cases) {
    auto done = commit_extraction_batch(store_, c.source, c.notes, counts);
    ASSERT_FALSE(done) << c.error;
    EXPECT_EQ(done.error().message(), c.error);
  }
  // The lock stays held until the test ends. The empty batch passes the checks on notes and then
  // fails on the lock, before its range is compared with the position.
  auto held = lock::MemoryLock::acquire(store_, lock::kStateLock, 0);
  EXPECT_EQ(commit_extraction_batch(store_, later, {}, counts).error().message(), "memory lock is already held: state");
  EXPECT_EQ(reconcile_session_cursor(store_, transcript_, "s1", length()).error().message(),
            "memory lock is already held: state");
}

TEST_F(CursorTest, ARewrittenTranscriptRollsTheSessionBack) {
  const MemorySource first = source(0, 100);
  const MemorySource second = source(100, 200);
  commit(first);
  commit(second);
  // Another session's note stays.
  const MemorySource other = source(0, 10, "s2");
  LearningCounts counts;
  ASSERT_TRUE(commit_extraction_batch(store_, other, {note(other, MemoryScope::Global, {{"fact", "other"}})}, counts));
  const auto global_first = batch(first)[0];
  const auto project_second = batch(second)[1];
  // Topics that cite a rolled-back candidate go; a pruned id counts too.
  const std::string pruned(32, 'f');
  {
    // The file is overwritten directly because write_raw would refuse a different note under the
    // same name. The pruned id is then known only through this note.
    RawMemoryNote pruned_note = project_second;
    pruned_note.pruned_source_ids = {pruned};
    write_file(raw_dir(MemoryScope::Project) / name(second), pruned_note.to_markdown().value());
  }
  // One topic cites a candidate from the first range and the other cites an id that no note of s1
  // holds, so just the first may go.
  const std::string global_md =
      "# Memory\n\n## Pinned\n\nkeep me\n\n## Learned\n\n### Facts\nglobal fact\n\nSources: " +
      global_first.candidates[0].id + "\n\n### Other\nother\n\nSources: " + std::string(32, '0') + "\n\n";
  ASSERT_TRUE(store_.write_curated(MemoryScope::Global, global_md));
  ASSERT_TRUE(store_.write_curated(
      MemoryScope::Project, "# Memory\n\n## Pinned\n\n## Learned\n\n### Pruned\nx\n\nSources: " + pruned + "\n\n"));
  auto s = state();
  // Each record mixes ids of s1 with the rest, to show that only the rolled-back ones are filtered
  // out.
  s.scopes["global"].consumed_raw_ids = {global_first.candidates[0].id, "unrelated"};
  s.scopes[project_key()].consumed_raw_ids = {pruned, project_second.candidates[0].id};
  ASSERT_TRUE(state::write_state(store_, s));

  // One byte of the last consumed range changed.
  std::string bytes = read_file(transcript_);
  // Byte 150 lies in 100 to 200, the only range that is rehashed. Even so, the note of the
  // unchanged first range must go as well, since the whole session is read again.
  bytes[150] = 'x';
  write_file(transcript_, bytes);
  EXPECT_EQ(reconcile_session_cursor(store_, transcript_, "s1", length()), 0u);

  for (MemoryScope scope : {MemoryScope::Global, MemoryScope::Project}) {
    EXPECT_FALSE(fs::exists(raw_dir(scope) / name(first)));
    EXPECT_FALSE(fs::exists(raw_dir(scope) / name(second)));
  }
  EXPECT_TRUE(fs::exists(raw_dir(MemoryScope::Global) / name(other)));
  EXPECT_EQ(*store_.read_curated_text(MemoryScope::Global).value(),
            "# Memory\n\n## Pinned\n\nkeep me\n\n## Learned\n\n### Other\nother\n\nSources: " + std::string(32, '0') +
                "\n\n");
  EXPECT_EQ(*store_.read_curated_text(MemoryScope::Project).value(), "# Memory\n\n## Pinned\n\n## Learned\n\n");
  s = state();
  EXPECT_FALSE(s.sessions.contains("s1"));
  EXPECT_TRUE(s.sessions.contains("s2"));
  EXPECT_EQ(s.scopes.at("global").consumed_raw_ids, std::set<std::string>{"unrelated"});
  EXPECT_TRUE(s.scopes.at(project_key()).consumed_raw_ids.empty());
  EXPECT_TRUE(s.scopes.at(project_key()).task_titles.empty());
  EXPECT_EQ(s.recent_raw_files.at("global"), std::vector<std::string>{name(other)});
  // No project note is left, so the scope's list is removed and not kept empty.
  EXPECT_FALSE(s.recent_raw_files.contains(project_key()));
  // Reading starts again at 0.
  EXPECT_EQ(commit(source(0, 100)), (std::vector<bool>{false, false}));
}

TEST_F(CursorTest, ACutTranscriptOrAMissingHashRollsBack) {
  commit(source(0, 100));
  // The file still has its 300 bytes; the passed length of 99 is below the position 100 and is
  // enough to roll back.
  EXPECT_EQ(reconcile_session_cursor(store_, transcript_, "s1", 99), 0u);
  EXPECT_FALSE(state().sessions.contains("s1"));
  commit(source(0, 100));
  auto s = state();
  // Without a stored hash the range cannot be checked, so the session is rolled back although the
  // transcript is unchanged.
  s.sessions.at("s1").last_content_hash.reset();
  ASSERT_TRUE(state::write_state(store_, s));
  EXPECT_EQ(reconcile_session_cursor(store_, transcript_, "s1", length()), 0u);
  EXPECT_TRUE(fs::is_empty(raw_dir(MemoryScope::Global)));
  // A transcript that cannot be read is an error, and nothing is rolled back.
  commit(source(0, 100));
  fs::remove(transcript_);
  // A length of 300 passes the length check, so the failure comes from opening the file.
  EXPECT_TRUE(reconcile_session_cursor(store_, transcript_, "s1", 300).error().is<MemoryError::Io>());
  EXPECT_EQ(state().sessions.at("s1").processed_byte, 100u);
}

TEST_F(CursorTest, AHalfWrittenBatchIsWrittenAgain) {
  const MemorySource first = source(0, 100);
  auto notes = batch(first);
  // The scopes are stamped by hand because write_raw is called without the commit that normally
  // does it.
  for (auto& n : notes) n = n.with_batch_scopes({MemoryScope::Global, MemoryScope::Project}).value();
  // Cut short after the global note.
  ASSERT_TRUE(raw_files::write_raw(store_, notes[0]));
  LearningCounts counts{1, 2, 3, 4, 0};
  auto done = commit_extraction_batch(store_, first, batch(first), counts);
  ASSERT_TRUE(done) << done.error().message();
  // The global note was on disk, yet false is expected for it too: the partial set is deleted
  // first, and both notes are then written as new.
  EXPECT_EQ(*done, (std::vector<bool>{false, false}));
  EXPECT_EQ(counts, (LearningCounts{1, 2, 3, 4, 0}));
  EXPECT_EQ(state().sessions.at("s1").processed_byte, 100u);
  EXPECT_TRUE(fs::exists(raw_dir(MemoryScope::Project) / name(first)));
}

TEST_F(CursorTest, ABatchWrittenWholeButNotRecordedIsKept) {
  const MemorySource first = source(0, 100);
  auto notes = batch(first);
  for (auto& n : notes) {
    n = n.with_batch_scopes({MemoryScope::Global, MemoryScope::Project}).value();
    ASSERT_TRUE(raw_files::write_raw(store_, n));
  }
  auto s = state::MemoryState{};
  // The published counter starts at its maximum, so that adding even one account would overflow
  // it.
  s.scopes[project_key()].learning = {10, 10, 10, std::numeric_limits<uint64_t>::max(), 0};
  ASSERT_TRUE(state::write_state(store_, s));
  LearningCounts counts{1, 2, 3, 4, 0};
  auto done = commit_extraction_batch(store_, first, batch(first), counts);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, (std::vector<bool>{true, true}));
  // Only what the notes found on disk published counts, and the counters saturate.
  EXPECT_EQ(counts, (LearningCounts{0, 0, 3, 1, 0}));
  s = state();
  // 10 + 0, 10 + 0 and 10 + 3 give the first three values; the maximum plus 1 stays at the
  // maximum.
  EXPECT_EQ(s.scopes.at(project_key()).learning, (LearningCounts{10, 10, 13, std::numeric_limits<uint64_t>::max(), 0}));
  EXPECT_EQ(s.sessions.at("s1").processed_byte, 100u);
  // The test never indexed these notes itself, so the entry comes from loading or repairing the
  // state.
  EXPECT_EQ(s.recent_raw_files.at(project_key()), std::vector<std::string>{name(first)});
}

TEST_F(CursorTest, WithoutAProjectTheGlobalScopeLearns) {
  // The same paths without a project: only the global scope is served, and its record takes the
  // counts.
  MemoryStore global_only(store_.paths(), std::nullopt, true);
  const MemorySource first = source(0, 100);
  LearningCounts counts{1, 0, 0, 0, 0};
  ASSERT_TRUE(commit_extraction_batch(global_only, first, {batch(first)[0]}, counts));
  EXPECT_EQ(state().scopes.at("global").learning, (LearningCounts{1, 0, 0, 0, 0}));
  std::string bytes = read_file(transcript_);
  // Byte 0 lies in the only consumed range, so the hash no longer matches and the global note is
  // removed.
  bytes[0] = 'z';
  write_file(transcript_, bytes);
  EXPECT_EQ(reconcile_session_cursor(global_only, transcript_, "s1", length()), 0u);
  EXPECT_TRUE(fs::is_empty(raw_dir(MemoryScope::Global)));
}

}  // namespace
}  // namespace dovek_memory::store::cursor
