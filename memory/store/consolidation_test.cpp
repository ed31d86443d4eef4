/*
 * Runs preparing, committing and pruning against a real store in a temporary home. A test writes
 * raw notes and a state record through the fixture, takes a lease, may change files while the
 * lease is held, then commits a made-up answer and compares the files and the state. Time is
 * passed in as a number, so the one-day and thirty-day limits are checked to the second. A lease
 * holds the scope's consolidation lock, so it has to be committed, reset or dropped before the
 * next one can be taken.
 */
#include "memory/store/consolidation.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "memory/curated.h"
#include "memory/lock.h"
#include "memory/raw_files.h"
#include "memory/raw_testing.h"
#include "memory/state.h"
#include "memory/store.h"
#include "memory/store/raw_files.h"
#include "testing/file_size_limit.h"
#include "testing/temp_home.h"

namespace dovek_memory::store::consolidation {
namespace {

namespace fs = std::filesystem;
using dovek_memory::consolidation::ConsolidationResult;
using dovek_testing::read_file;
using dovek_testing::write_file;
using raw::RawMemoryNote;

// The notes start 100,000,000 seconds (over three years) before this, so `now` lies after the
// notes the tests write.
constexpr int64_t kNow = 1800000000;
constexpr int64_t kFirstNote = 1700000000;
// An id that no note here carries. Topics cite it, and the pruning tests put it among the consumed
// ids as a leftover.
const std::string kOldId(32, 'c');

using Items = std::vector<std::pair<std::string, std::string>>;

// Keeps one store for the whole test. The helpers write through the store's own functions and read
// files back from disk, so a comparison sees what was really stored.
class ConsolidationStoreTest : public dovek_testing::TempHomeTest {
 protected:
  // The base class is constructed before store_, which is why state_root() can already be used
  // here.
  ConsolidationStoreTest()
      : store_(*dovek_config::paths::Paths::from_root(state_root()),
               identity::ProjectMemoryIdentity::from_canonical_root("/srv/app"), true) {}

  fs::path raw_dir() const { return store_.scope_paths(MemoryScope::Global)->raw_dir; }
  fs::path memory_file() const { return store_.scope_paths(MemoryScope::Global)->memory_file; }

  // Note `n` of session "s<n>", written with a cursor at the end of its range (`short_by` bytes
  // before it otherwise).
  RawMemoryNote add_note(int n, const Items& items, uint64_t short_by = 0, std::string session = "") {
    if (session.empty()) session = "s" + std::to_string(n);
    // Notes are a minute apart, so note 3 is generated at 1700000180. The number thus sets the
    // order in time as well as the default session.
    const auto source = raw::raw_testing::source(session, 0, 100, kFirstNote + n * 60);
    RawMemoryNote note = raw::raw_testing::note(source, MemoryScope::Global, items);
    EXPECT_TRUE(raw_files::write_raw(store_, note));
    // The state is loaded and written back whole, so the cursors of earlier sessions stay in it.
    state::MemoryState s = load();
    // With `short_by` 1 the cursor is 99 while the note's range ends at 100, so the range does not
    // count as read to its end.
    s.sessions[session].processed_byte = 100 - short_by;
    EXPECT_TRUE(state::write_state(store_, s));
    return note;
  }
  // Notes 1 to `count`, one fact each.
  std::vector<RawMemoryNote> add_notes(int count) {
    std::vector<RawMemoryNote> notes;
    for (int n = 1; n <= count; ++n) notes.push_back(add_note(n, {{"fact", "fact " + std::to_string(n)}}));
    return notes;
  }
  // No state file gives an empty state. A failed read makes value() throw, which fails the test
  // instead of passing for an empty state.
  state::MemoryState load() const { return state::read_state(store_).value().value_or(state::MemoryState{}); }
  // Replaces the whole record of the global scope: fields the caller leaves out go back to their
  // defaults, while the session cursors stay.
  void set_record(const state::MemoryScopeState& record) {
    state::MemoryState s = load();
    s.scopes["global"] = record;
    ASSERT_TRUE(state::write_state(store_, s));
  }
  fs::path note_path(const RawMemoryNote& note) const {
    return raw_dir() / dovek_memory::raw_files::raw_note_file_name(note.source).value();
  }
  RawMemoryNote stored(const RawMemoryNote& note) const {
    return RawMemoryNote::parse(read_file(note_path(note))).value();
  }
  // An error fails the test and also comes back as none. Tests that expect an error therefore call
  // prepare_consolidation directly.
  std::optional<ConsolidationLease> prepare(int64_t now = kNow) {
    auto lease = prepare_consolidation(store_, MemoryScope::Global, now);
    EXPECT_TRUE(lease) << lease.error().message();
    return lease ? std::move(*lease) : std::nullopt;
  }
  // What the answer would give for the lease: every supplied id consumed, one topic per text.
  static ConsolidationResult result_for(const ConsolidationLease& lease, std::string learned, uint64_t topics) {
    return {.learned_text = std::move(learned), .consumed_source_ids = lease.supplied_ids, .topic_count = topics};
  }
  // The bytes of every file of the memory folder, by path.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(store_.memories_dir()))
      if (e.is_regular_file() && e.path().parent_path().filename() != "locks") out[e.path()] = read_file(e.path());
    return out;
  }

  MemoryStore store_;
};

TEST_F(ConsolidationStoreTest, PreparingWaitsForFiveNotesAndADay) {
  EXPECT_FALSE(prepare());  // no memory folder
  // Four contributing notes are one short of kMinContributingNotes. The notes added below do not
  // raise that number until note 7 does.
  const auto notes = add_notes(4);
  add_note(5, {{"task", "Only a task"}});
  EXPECT_FALSE(prepare());  // a note of tasks alone does not count
  add_note(6, {{"fact", "not read to its end"}}, /*short_by=*/1);
  EXPECT_FALSE(prepare());
  // Only the exact category "task" is kept from the model, so this is the fifth contributing note.
  add_note(7, {{"Task", "a capital letter is no task"}});
  struct Case {
    std::optional<int64_t> last_consolidated_at;
    bool leased;
  };
  // 86,399 seconds is one short of the interval and 86,400 just meets it. A time after `now`
  // counts as too recent. The smallest int64_t must give a lease too, although subtracting it from
  // `now` would overflow. The lease of each round is a temporary, so its lock is free again for
  // the next.
  for (const Case& c : {Case{std::nullopt, true}, Case{kNow - 86399, false}, Case{kNow - 86400, true},
                        Case{kNow + 10, false}, Case{std::numeric_limits<int64_t>::min(), true}}) {
    set_record({.last_consolidated_at = c.last_consolidated_at});
    EXPECT_EQ(prepare().has_value(), c.leased) << c.last_consolidated_at.value_or(0);
  }
  // Consumed candidates are not offered again.
  set_record({.consumed_raw_ids = {notes[0].candidates[0].id}});
  EXPECT_FALSE(prepare());
}

TEST_F(ConsolidationStoreTest, TheLeaseHoldsWhatTheModelIsShown) {
  const auto notes = add_notes(4);
  // One note with both kinds: its task is held back, while the other two candidates are offered.
  const RawMemoryNote mixed = add_note(5, {{"task", "Ship it"}, {"preference", "tabs"}, {"Task", "capital"}});
  // The topic cites one id from a note and one that no note carries, and plain text follows its
  // Sources line. That text belongs to no topic, so it must be missing from existing_learned
  // below.
  const std::string memory =
      "# Memory\n\n## Pinned\n\npinned\n\n## Learned\n\n### Old topic\nold body\n\nSources: " + kOldId + ", " +
      notes[0].candidates[0].id + "\n\nhand-written\n";
  ASSERT_TRUE(store_.write_curated(MemoryScope::Global, memory));

  auto lease = prepare();
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->scope, MemoryScope::Global);
  EXPECT_EQ(lease->curated_snapshot, memory);
  EXPECT_EQ(lease->input.existing_learned,
            "### Old topic\nold body\n\nSources: " + kOldId + ", " + notes[0].candidates[0].id + "\n\n");
  std::vector<std::string> shown;
  for (const auto& c : lease->input.candidates) shown.push_back(c.text);
  EXPECT_EQ(shown, (std::vector<std::string>{"fact 1", "fact 2", "fact 3", "fact 4", "tabs", "capital"}));
  // Four facts come first, so index 4 is "tabs", the first candidate of the mixed note that is
  // offered.
  EXPECT_EQ(lease->input.candidates[4].generated_at, mixed.source.generated_at);
  EXPECT_EQ(lease->supplied_ids.size(), 6u);
  // Note 1's id is both supplied and cited, so the set grows by the old id alone, from six to
  // seven.
  std::set<std::string> allowed = lease->supplied_ids;
  allowed.insert(kOldId);
  EXPECT_EQ(lease->allowed_ids, allowed);

  // One consolidation of a scope at a time.
  auto again = prepare_consolidation(store_, MemoryScope::Global, kNow);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "memory lock is already held: consolidation-global");
  // Destroying the lease releases the lock, so the next call can take it.
  lease.reset();
  EXPECT_TRUE(prepare());
  // Without a MEMORY.md the snapshot is the template.
  fs::remove(memory_file());
  EXPECT_EQ(prepare()->curated_snapshot, dovek_memory::curated::CuratedMemory::kTemplate);
}

TEST_F(ConsolidationStoreTest, CollectingStopsAtTheFirstNoteOverTheBudget) {
  // Notes hold at most 65,536 bytes, so three large ones are needed to pass the budget.
  const std::string large(30000, 'x');
  add_note(1, {{"fact", "small 1"}});
  add_note(2, {{"fact", "small 2"}});
  add_note(3, {{"fact", large + "3"}});
  add_note(4, {{"fact", large + "4"}});
  add_note(5, {{"fact", large + "5"}});
  add_note(6, {{"fact", "small 6"}});
  add_note(7, {{"fact", "small 7"}});
  // The texts of two large notes make 60,002 bytes and fit in 65,536, while a third brings them to
  // 90,003. Were the large note skipped instead, notes 6 and 7 would raise the count to six and a
  // lease would come back.
  EXPECT_FALSE(prepare());  // the fifth note stops collecting: four contribute, the small later ones not
}

TEST_F(ConsolidationStoreTest, ACandidateInTwoNotesIsRefused) {
  add_notes(4);
  // The range and the fact are those of note 1 and only the time differs. The two files thus carry
  // the same candidate id, which could not be traced to one note.
  const auto source = raw::raw_testing::source("s1", 0, 100, kFirstNote + 3600);  // note 1's range, another name
  ASSERT_TRUE(raw_files::write_raw(store_, raw::raw_testing::note(source, MemoryScope::Global, {{"fact", "fact 1"}})));
  auto lease = prepare_consolidation(store_, MemoryScope::Global, kNow);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().message(), "raw memory note is malformed: duplicate consolidation source ID");
}

TEST_F(ConsolidationStoreTest, ACommitReplacesTheShownTopicsAndStampsConsumedNotes) {
  const auto notes = add_notes(4);
  const RawMemoryNote mixed = add_note(5, {{"task", "Ship it"}, {"preference", "tabs"}});
  const RawMemoryNote tasks = add_note(6, {{"task", "Only a task"}});
  RawMemoryNote stamped = add_note(7, {{"fact", "old"}});
  // A note that already has a stamp, to show that a commit does not replace it with `now`.
  stamped.consolidated_at = kFirstNote + 9000;
  ASSERT_TRUE(fs::remove(note_path(stamped)));
  ASSERT_TRUE(raw_files::write_raw(store_, stamped));
  ASSERT_TRUE(store_.write_curated(
      MemoryScope::Global, "# Memory\n\n## Pinned\n\npinned\n\n## Learned\n\n### Old topic\nold body\n\nSources: " +
                               kOldId + "\n\nhand-written block\n"));
  auto lease = prepare();
  ASSERT_TRUE(lease);
  const std::string learned = "### New\n\nmerged\n\nSources: " + notes[0].candidates[0].id + ", " + kOldId + "\n\n";
  // Copied now because the lease is moved into the commit, and its ids are needed afterwards to
  // check the record.
  const std::set<std::string> consumed = lease->supplied_ids;
  // A note written while the model ran is neither stamped nor in the way.
  const RawMemoryNote later = add_note(8, {{"fact", "new meanwhile"}});

  // Built in its own statement: inside the call below, the lease could be moved from before
  // result_for reads it, as the order of arguments is not fixed.
  auto result = result_for(*lease, learned, 1);
  ASSERT_TRUE(commit_consolidation(store_, std::move(*lease), std::move(result), kNow));
  // The old topic is gone, the hand-written block stays, and the new topic comes after it even
  // though the block followed the old one.
  EXPECT_EQ(read_file(memory_file()),
            "# Memory\n\n## Pinned\n\npinned\n\n## Learned\n\nhand-written block\n\n" + learned);
  for (const auto& n : notes) EXPECT_EQ(stored(n).consolidated_at, kNow);
  // The task in this note was never offered and does not hold up the stamp, which depends on the
  // other candidates.
  EXPECT_EQ(stored(mixed).consolidated_at, kNow);
  EXPECT_EQ(stored(mixed).candidates, mixed.candidates);  // candidates stay until pruning
  // Nothing in a note of tasks alone can be consumed, so it gets no stamp.
  EXPECT_EQ(stored(tasks).consolidated_at, std::nullopt);
  EXPECT_EQ(stored(stamped).consolidated_at, kFirstNote + 9000);
  EXPECT_EQ(stored(later).consolidated_at, std::nullopt);
  const state::MemoryScopeState record = load().scopes.at("global");
  EXPECT_EQ(record.consumed_raw_ids, consumed);
  EXPECT_EQ(record.last_consolidated_at, kNow);
  EXPECT_EQ(record.last_consolidation_error, std::nullopt);
  EXPECT_FALSE(prepare(kNow + 86399));
}

TEST_F(ConsolidationStoreTest, ALearnedSectionOfTopicsAloneIsReplacedWhole) {
  add_notes(5);
  ASSERT_TRUE(store_.write_curated(
      MemoryScope::Global, "# Memory\n\n## Pinned\n\n## Learned\n\n### Old\nbody\n\nSources: " + kOldId + "\n\n"));
  auto lease = prepare();
  ASSERT_TRUE(lease);
  // An answer without topics is valid and means that the old ones go with nothing in their place.
  // The blank line under the heading goes too.
  auto result = result_for(*lease, "", 0);
  ASSERT_TRUE(commit_consolidation(store_, std::move(*lease), std::move(result), kNow));
  EXPECT_EQ(read_file(memory_file()), "# Memory\n\n## Pinned\n\n## Learned\n");
}

TEST_F(ConsolidationStoreTest, ACommitRefusesWhatChangedWhileTheModelRan) {
  struct Case {
    std::string name;
    std::function<void(const std::vector<RawMemoryNote>&)> change;
  };
  const Case cases[] = {
      {"a byte of the Pinned section",
       [this](const auto&) {
         std::string text = read_file(memory_file());
         // The search is case-sensitive, so it passes over the heading "## Pinned" and finds the
         // body. The file keeps its length, so a check of the size alone would miss the change.
         text[text.find("pinned")] = 'P';
         write_file(memory_file(), text);
       }},
      {"a supplied candidate gone", [this](const auto& notes) { fs::remove(note_path(notes[2])); }},
      {"a pending forget",
       [this](const auto&) {
         write_file(*store_.pending_forget_file(MemoryScope::Global),
                    R"({"text":"x","sources":[],"files":[],"remove_literal":true})");
       }},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty folder, so that the pending forget or missing note of one
    // case cannot refuse the next.
    fs::remove_all(store_.memories_dir());
    const auto notes = add_notes(5);
    ASSERT_TRUE(store_.write_curated(MemoryScope::Global, "# Memory\n\n## Pinned\n\npinned\n\n## Learned\n"));
    auto lease = prepare();
    ASSERT_TRUE(lease) << c.name;
    c.change(notes);
    // Taken after the change, so an equal snapshot later means that the commit itself wrote
    // nothing.
    const auto before = snapshot();
    auto result = result_for(*lease, "### T\n\nb\n\nSources: " + notes[0].candidates[0].id + "\n\n", 1);
    auto done = commit_consolidation(store_, std::move(*lease), std::move(result), kNow);
    ASSERT_FALSE(done) << c.name;
    EXPECT_TRUE(done.error().is<MemoryError::ConcurrentEdit>()) << c.name << ": " << done.error().message();
    EXPECT_EQ(snapshot(), before) << c.name;
  }
}

TEST_F(ConsolidationStoreTest, AResultForAnotherLeaseIsRefusedBeforeTheScopeLock) {
  add_notes(5);
  auto lease = prepare();
  ASSERT_TRUE(lease);
  auto result = result_for(*lease, "", 0);
  // One id fewer than was supplied, so the answer no longer matches the lease.
  result.consumed_source_ids.erase(result.consumed_source_ids.begin());
  // Holding the scope lock shows the order of the checks: a commit that took this lock first would
  // report the lock and not the mismatch.
  auto held = lock::MemoryLock::acquire(store_, "global", 0);
  ASSERT_TRUE(held);
  EXPECT_EQ(commit_consolidation(store_, std::move(*lease), result, kNow).error().message(),
            "raw memory note is malformed: consolidation result does not match its lease");
  // The lease went with the call.
  EXPECT_TRUE(lock::MemoryLock::acquire(store_, "consolidation-global", 0));
}

TEST_F(ConsolidationStoreTest, AFailedNoteWriteRollsTheCommitBack) {
  // The last note (by name) is larger than the writes may grow; the others and MEMORY.md are not.
  const auto notes = add_notes(4);
  // At 20,000 bytes of text this note cannot be written under the limit of 16,384, so the commit
  // fails after the smaller files have been replaced.
  const RawMemoryNote big = add_note(5, {{"fact", std::string(20000, 'x')}});
  const std::string memory = "# Memory\n\n## Pinned\n\npinned\n\n## Learned\n";
  ASSERT_TRUE(store_.write_curated(MemoryScope::Global, memory));
  auto lease = prepare();
  ASSERT_TRUE(lease);
  const auto before = snapshot();
  auto result = result_for(*lease, "### T\n\nb\n\nSources: " + notes[0].candidates[0].id + "\n\n", 1);
  std::expected<void, MemoryError> done;
  {
    // The limit lasts for this block only, so the checks and the later prepare run without it.
    dovek_testing::FileSizeLimit limit(16384);
    done = commit_consolidation(store_, std::move(*lease), std::move(result), kNow);
  }
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is<MemoryError::Io>()) << done.error().message();
  // MEMORY.md and the notes written before the failure must have their old bytes back, and no note
  // may keep a stamp.
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(load().scopes.contains("global"));
  // Nothing moved, so the next run may try again at once.
  EXPECT_TRUE(prepare());
}

TEST_F(ConsolidationStoreTest, PruningStripsConsumedCandidatesAfterThirtyDays) {
  constexpr int64_t kMonth = kRawRetentionSeconds;
  struct Note {
    Items items;
    std::optional<int64_t> consolidated_ago;
    bool consumed;  // every non-task id of it
  };
  // Only the second note meets all the conditions. The first is a second too young, the third has
  // no stamp, the fourth has nothing but a task, and the fifth still has a candidate that was not
  // consumed.
  const Note setup[] = {
      {{{"fact", "a second short"}}, kMonth - 1, true},
      {{{"task", "T1"}, {"preference", "p"}, {"task", "T2"}}, kMonth, true},
      {{{"fact", "never consolidated"}}, std::nullopt, true},
      {{{"task", "tasks only"}}, kMonth * 2, true},
      {{{"fact", "consumed"}, {"fact", "not consumed"}}, kMonth * 2, false},
  };
  std::vector<RawMemoryNote> notes;
  state::MemoryScopeState record;
  for (size_t i = 0; i < std::size(setup); ++i) {
    RawMemoryNote n = add_note(static_cast<int>(i + 1), setup[i].items);
    if (setup[i].consolidated_ago) {
      n.consolidated_at = kNow - *setup[i].consolidated_ago;
      ASSERT_TRUE(fs::remove(note_path(n)));
      ASSERT_TRUE(raw_files::write_raw(store_, n));
    }
    // For the fifth note just the candidate with the text "consumed" is recorded, which leaves the
    // note partly used.
    for (const auto& c : n.candidates)
      if (c.category != "task" && (setup[i].consumed || c.text == "consumed")) record.consumed_raw_ids.insert(c.id);
    notes.push_back(n);
  }
  record.consumed_raw_ids.insert(kOldId);  // no note carries it any more
  set_record(record);
  const auto before = snapshot();

  // Comparing the expected with 1u also fails when it holds an error, so no separate check is
  // needed.
  EXPECT_EQ(prune_consumed_raw(store_, MemoryScope::Global, kNow), 1u);
  const RawMemoryNote pruned = stored(notes[1]);
  EXPECT_EQ(pruned.candidates, (std::vector{notes[1].candidates[0], notes[1].candidates[2]}));
  // The id of a stripped candidate stays in the note, so its origin can still be seen.
  EXPECT_EQ(pruned.pruned_source_ids, std::vector{notes[1].candidates[1].id});
  EXPECT_EQ(pruned.consolidated_at, notes[1].consolidated_at);
  for (size_t i : {0, 2, 3, 4}) EXPECT_EQ(read_file(note_path(notes[i])), before.at(note_path(notes[i])));
  // Five ids were recorded. The leftover and the one just stripped go, which leaves those of notes
  // 1, 3 and 5.
  std::set<std::string> kept = record.consumed_raw_ids;
  kept.erase(kOldId);
  kept.erase(notes[1].candidates[1].id);
  EXPECT_EQ(load().scopes.at("global").consumed_raw_ids, kept);

  // Nothing left to prune: the state file is not written again.
  const auto written = fs::last_write_time(store_.state_file());
  EXPECT_EQ(prune_consumed_raw(store_, MemoryScope::Global, kNow), 0u);
  EXPECT_EQ(fs::last_write_time(store_.state_file()), written);
}

TEST_F(ConsolidationStoreTest, PruningWithoutWorkWritesNothing) {
  EXPECT_EQ(prune_consumed_raw(store_, MemoryScope::Global, kNow), 0u);  // no folder
  add_notes(1);
  const auto before = snapshot();
  EXPECT_EQ(prune_consumed_raw(store_, MemoryScope::Global, kNow), 0u);  // no scope record
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(prune_consumed_raw(store_, MemoryScope::Project, kNow), 0u);  // no project folder
  // A store without a project gives an error for the project scope, unlike a project that has no
  // folder yet, which simply has nothing to prune.
  MemoryStore global_only(*dovek_config::paths::Paths::from_root(state_root()), std::nullopt, true);
  EXPECT_TRUE(
      prune_consumed_raw(global_only, MemoryScope::Project, kNow).error().is<MemoryError::ProjectUnavailable>());
  EXPECT_TRUE(
      prepare_consolidation(global_only, MemoryScope::Project, kNow).error().is<MemoryError::ProjectUnavailable>());

  // Only files named *.md are notes, and a broken one ends the run.
  set_record({.consumed_raw_ids = {kOldId}});
  write_file(raw_dir() / "x.md.bak", "not a note");
  write_file(raw_dir() / ".md", "not a note");
  EXPECT_EQ(prune_consumed_raw(store_, MemoryScope::Global, kNow), 0u);
  // No note carries the old id, so the record is narrowed to nothing although no note was pruned.
  EXPECT_TRUE(load().scopes.at("global").consumed_raw_ids.empty());
  write_file(raw_dir() / "broken.md", "not a note");
  // The consumed set is empty by now, yet the notes are still read, so the broken one is reported.
  EXPECT_TRUE(prune_consumed_raw(store_, MemoryScope::Global, kNow).error().is<MemoryError::MalformedRaw>());
}

TEST_F(ConsolidationStoreTest, PreparingStopsAtANoteItCannotRead) {
  add_notes(5);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  // The first file is one byte over the limit and 0xff never occurs in UTF-8. A FIFO would block a
  // plain open for reading until a writer came, and a link could lead out of the folder, so both
  // must be refused.
  const Case cases[] = {
      {"oversized", [](const fs::path& p) { write_file(p, std::string(65537, 'x')); },
       "memory entry exceeds 65536 bytes"},
      {"not UTF-8", [](const fs::path& p) { write_file(p, "---\n\xff\n---\n"); }, "invalid utf-8"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ""},
      {"a link", [](const fs::path& p) { fs::create_symlink("/etc/hostname", p); }, ""},
  };
  for (const Case& c : cases) {
    const fs::path path = raw_dir() / "00000000T000000Z-bad-0-1.md";
    c.make(path);
    auto lease = prepare_consolidation(store_, MemoryScope::Global, kNow);
    ASSERT_FALSE(lease) << c.name;
    EXPECT_NE(lease.error().message().find(c.error), std::string::npos) << c.name << ": " << lease.error().message();
    // The path is used again by the next case, and neither mkfifo nor create_symlink replaces an
    // existing entry. For the link this removes the link and not its target.
    fs::remove(path);
  }
  // An entry named otherwise is not read.
  for (const char* name : {"note.MD", "note.md.bak", ".md"}) write_file(raw_dir() / name, "not a note");
  // A lease here also shows that the failed calls above left no lock behind.
  EXPECT_TRUE(prepare());
}

}  // namespace
}  // namespace dovek_memory::store::consolidation
