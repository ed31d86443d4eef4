/*
 * Exercises the functions that read, write, rebuild, repair and refresh the memory state, against
 * real files below a temporary root. A test takes a store from the fixture, lays out notes,
 * transcripts, links or a damaged state file, calls the functions, and then checks both the result
 * and what is left on disk. Stores are made afresh from the same paths, so what one call leaves
 * for the next lies in the file system. Many error texts are compared in full, so a reworded
 * message fails here too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "memory/files.h"
#include "memory/lock.h"
#include "memory/raw_files.h"
#include "memory/state.h"
#include "memory/store.h"
#include "testing/temp_home.h"

namespace dovek_memory::state {
namespace {

namespace fs = std::filesystem;
using raw::RawMemoryNote;

using dovek_testing::read_file;
using dovek_testing::write_file;

// Fixture whose helpers all start from paths_, so that the stores, the raw folders and the notes
// written by put() agree on one tree.
class StateStoreTest : public dovek_testing::TempHomeTest {
 protected:
  // The base class is constructed before paths_, which is why state_root() can already be called
  // in this initializer.
  StateStoreTest() : paths_(*dovek_config::paths::Paths::from_root(state_root())) {}

  // Without a project the store has no project identity; the tests use that form to see how the
  // project scope is answered then.
  store::MemoryStore store(bool with_project = true) const {
    std::optional<identity::ProjectMemoryIdentity> project;
    if (with_project) project = identity::ProjectMemoryIdentity::from_canonical_root("/srv/app");
    return store::MemoryStore(paths_, std::move(project), true);
  }
  // The key of the project scope in the scopes and recent_raw_files maps, where the other scope is
  // plainly "global". It is taken from the store's own identity, so it follows the root given in
  // store().
  std::string project_key() const { return "project:" + store().project()->key; }
  // Asks the default store, which has a project, so that both scopes resolve to a folder.
  fs::path raw_dir(MemoryScope scope) const { return store().scope_paths(scope)->raw_dir; }

  // A valid note of one candidate per (category, text), in the scopes of its batch.
  static RawMemoryNote note(std::string session, uint64_t start, uint64_t end, MemoryScope scope,
                            std::vector<std::pair<std::string, std::string>> candidates = {{"fact", "x"}},
                            std::vector<MemoryScope> batch = {}, int64_t generated_at = 1700000000) {
    // The hash of 64 times 'e' comes back as the session's content hash after a rebuild, so
    // expected states have to repeat it.
    raw::MemorySource source{std::move(session), start, end, generated_at, std::string(64, 'e')};
    std::vector<raw::MemoryCandidate> list;
    // Each id is computed from the same source, scope, category and text as the candidate it
    // labels, so source must stay intact until the loop is done.
    for (auto& [category, text] : candidates)
      list.push_back({raw::candidate_id(source, scope, category, text), scope, category, text});
    // value() throws on an error, so a note that create refuses ends the test before anything
    // reaches the disk.
    RawMemoryNote n = RawMemoryNote::create(source, scope, std::move(list)).value();
    if (!batch.empty()) n = n.with_batch_scopes(std::move(batch)).value();
    return n;
  }
  // Writes the note under its own file name in its scope's raw folder.
  std::string put(const RawMemoryNote& n) const {
    // The name depends on the source alone. The global and the project note of one batch therefore
    // have equal names and differ only by their folder.
    std::string name = raw_files::raw_note_file_name(n.source).value();
    write_file(raw_dir(n.scope) / name, n.to_markdown().value());
    return name;
  }

  dovek_config::paths::Paths paths_;
};

TEST_F(StateStoreTest, WritesOwnerOnlyAndReadsBack) {
  auto s = store();
  // An absent file is an empty optional, not an error, and looking for it does not create the
  // memories folder.
  EXPECT_EQ(read_state(s).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(state_root() / "memories"));
  MemoryState state;
  state.advance_session("s", 0, 10, std::string(64, 'a'));
  state.scopes["global"].consumed_raw_ids = {"a"};
  ASSERT_TRUE(write_state(s, state).has_value());
  // lstat reports on the entry itself and would not follow a link. The mask 07777 also covers the
  // setuid, setgid and sticky bits, so the modes must match exactly.
  struct stat st {};
  ASSERT_EQ(::lstat(s.state_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(s.memories_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(read_file(s.state_file()), *state.to_json());
  EXPECT_EQ(read_state(s).value(), state);
  // The lenient writer replaces an existing file as well: the state with session "s" gives way to
  // an empty one.
  ASSERT_TRUE(write_state_lenient(s, MemoryState{}).has_value());
  EXPECT_EQ(read_state(s).value(), MemoryState{});
}

TEST_F(StateStoreTest, UnsafeAndOversizedFilesPassThroughLoading) {
  auto s = store();
  fs::create_directories(s.memories_dir());
  // One byte over the limit: refused before it is parsed, and never rebuilt over.
  std::string big = "{\"version\":2}";
  // The text has 13 bytes, so 1048564 spaces bring it to 1048577. Whitespace after the value is
  // valid JSON, so size is the only thing wrong with the file.
  big.append(files::kStateLimit + 1 - big.size(), ' ');
  write_file(s.state_file(), big);
  EXPECT_EQ(read_state(s).error().message(), "memory entry exceeds 1048576 bytes");
  EXPECT_EQ(load_or_rebuild_state(s).error().message(), "memory entry exceeds 1048576 bytes");
  EXPECT_EQ(read_or_repair_state(s).error().message(), "memory entry exceeds 1048576 bytes");
  // Too large is not treated as damage: even the repairing call leaves the file as it was.
  EXPECT_EQ(read_file(s.state_file()).size(), files::kStateLimit + 1);
  // Exactly 1048576 bytes is still accepted, so the limit is inclusive.
  big.pop_back();
  write_file(s.state_file(), big);
  EXPECT_EQ(read_state(s).value(), MemoryState{});

  fs::remove(s.state_file());
  // The link's target does not exist. It is still reported as unsafe and not taken for a missing
  // file, which would read as an empty optional.
  fs::create_symlink(state_root() / "elsewhere.json", s.state_file());
  EXPECT_EQ(read_state(s).error().message(), "memory path is unsafe: " + s.state_file().string());
  EXPECT_TRUE(load_or_rebuild_state(s).error().is<MemoryError::UnsafePath>());
  fs::remove(s.state_file());
  fs::rename(s.memories_dir(), state_root() / "real");
  // Now the folder is the link and the state file is gone. The error names the folder, so the
  // folder is checked before the file's absence can count.
  fs::create_directory_symlink(state_root() / "real", s.memories_dir());
  EXPECT_EQ(read_state(s).error().message(), "memory path is unsafe: " + s.memories_dir().string());
}

// Cursors of transcripts deleted since are no dead weight to shed: their notes stay durable
// only while the cursor does.
std::string session_id(int i) {
  // The id takes 36 characters and the terminator, which fits in 40. The padding keeps all ids
  // equally long: 3 gives 00000003-0000-4000-8000-000000000000.
  char id[40];
  std::snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", i);
  return id;
}

// 8,000 cursors: more than the file holds.
MemoryState many_cursors() {
  MemoryState state;
  // One cursor takes about 200 bytes of JSON with its id, hash and indentation, so 8,000 of them
  // come to some 1.6 million bytes against a limit of 1048576.
  for (int i = 0; i < 8000; ++i) state.advance_session(session_id(i), 0, 100, std::string(64, 'f'));
  state.scopes["global"].consumed_raw_ids = {"c1"};
  return state;
}

TEST_F(StateStoreTest, AnOversizedStateDropsTheCursorsThatNothingNamesAnyMore) {
  auto s = store();
  const MemoryState state = many_cursors();
  // Guards the premise: if the state fitted, nothing would be shed and the test would prove
  // nothing.
  ASSERT_GT(state.to_json()->size(), files::kStateLimit);
  // Three transcripts are still there, and notes of two more sessions; the rest are gone.
  for (int i : {3, 4000, 7999})
    write_file(paths_.sessions_dir() / ("20250101T000000Z-" + session_id(i) + ".jsonl"), "{}\n");
  // A note in either scope's raw folder keeps its session's cursor, even though sessions 5 and 6
  // have no transcript.
  put(note(session_id(5), 0, 100, MemoryScope::Global));
  put(note(session_id(6), 0, 100, MemoryScope::Project));
  // Only sessions shrink. The consumed id that many_cursors() put into the global scope has to
  // survive the shedding.
  MemoryState fitted = state;
  std::erase_if(fitted.sessions, [](const auto& entry) {
    return entry.first != session_id(3) && entry.first != session_id(4000) && entry.first != session_id(7999) &&
           entry.first != session_id(5) && entry.first != session_id(6);
  });
  ASSERT_EQ(fitted.sessions.size(), 5u);

  using Writer = std::expected<void, MemoryError> (*)(const store::MemoryStore&, const MemoryState&);
  // Both writers must shed alike. The file is removed before each pass so that the second writer
  // cannot pass on what the first one left.
  for (Writer writer : {&write_state, &write_state_lenient}) {
    fs::remove(s.state_file());
    auto written = writer(s, state);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(read_state(s).value(), fitted);
  }
  // A state within the limit keeps every cursor.
  MemoryState small;
  // Session 1 has neither a transcript nor a note, yet its cursor stays: shedding starts only when
  // the state is too large.
  small.advance_session(session_id(1), 0, 100, std::string(64, 'f'));
  ASSERT_TRUE(write_state(s, small).has_value());
  EXPECT_EQ(read_state(s).value(), small);
}

TEST_F(StateStoreTest, AnOversizedWriteIsRefusedWholeAndTheOldFileStays) {
  auto s = store();
  // Too large even without the cursors that nothing names.
  MemoryState state = many_cursors();
  // An id of 46 characters takes 58 bytes with quotes, indentation, comma and line end. 20,000 of
  // them need 1,160,000 bytes, over the limit before any cursor is counted.
  for (int i = 0; i < 20000; ++i) state.scopes["global"].consumed_raw_ids.insert("candidate-" + session_id(i));
  ASSERT_GT(state.to_json()->size(), files::kStateLimit);
  const MemoryState asked = state;
  MemoryState old;
  // This small state fits, so it is written whole and gives the refused writes a file to leave
  // untouched.
  old.advance_session(session_id(5), 0, 100, std::string(64, 'f'));
  ASSERT_TRUE(write_state(s, old).has_value());
  const std::string before = read_file(s.state_file());

  using Writer = std::expected<void, MemoryError> (*)(const store::MemoryStore&, const MemoryState&);
  for (Writer writer : {&write_state, &write_state_lenient}) {
    auto written = writer(s, state);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().is<MemoryError::EntryTooLarge>());
    EXPECT_EQ(written.error().message(), "memory entry exceeds 1048576 bytes");
    // The bytes are compared as well as the parsed state, since a rewrite with equal meaning would
    // also break the rule that a refused write changes nothing.
    EXPECT_EQ(read_file(s.state_file()), before);
    EXPECT_EQ(read_state(s).value(), old);
    EXPECT_EQ(state, asked);
  }
}

TEST_F(StateStoreTest, WithoutMemoriesTheRebuiltStateIsEmptyAndNothingIsMade) {
  auto s = store();
  EXPECT_EQ(rebuild_state(s).value(), MemoryState{});
  EXPECT_EQ(load_or_rebuild_state(s).value(), MemoryState{});
  // Even the repairing call writes no file here: a missing state is not damage.
  EXPECT_EQ(read_or_repair_state(s).value(), MemoryState{});
  EXPECT_FALSE(fs::exists(s.memories_dir()));
}

TEST_F(StateStoreTest, ADamagedStateIsRebuiltFromTheNotes) {
  auto s = store();
  const std::string g =
      put(note("a", 0, 100, MemoryScope::Global, {{"fact", "g"}}, {MemoryScope::Global, MemoryScope::Project}));
  const std::string p =
      put(note("a", 0, 100, MemoryScope::Project, {{"task", "Ship It"}}, {MemoryScope::Global, MemoryScope::Project}));
  // A batch whose project note is missing counts for nothing.
  put(note("b", 0, 40, MemoryScope::Global, {{"fact", "lone"}}, {MemoryScope::Global, MemoryScope::Project}));
  // An ordinary file without the .md ending is skipped by the rebuild and does not make it fail.
  write_file(raw_dir(MemoryScope::Global) / "notes.txt", "not a note");

  // Session "b" appears nowhere below, neither as a cursor nor as a recent file. The global scope
  // has no record either, because a fact gives no title.
  MemoryState expected;
  expected.advance_session("a", 0, 100, std::string(64, 'e'));
  expected.recent_raw_files["global"] = {g};
  expected.recent_raw_files[project_key()] = {p};
  expected.scopes[project_key()].task_titles[p] = "ship it";
  EXPECT_EQ(rebuild_state(s).value(), expected);

  for (std::string_view damaged : {"{\"version\":2,\"sessions\":{", "{\"version\":3}", ""}) {
    write_file(s.state_file(), damaged);
    // load_or_rebuild_state returns the rebuilt state but leaves the damaged bytes in place;
    // read_or_repair_state also writes the result back. The calls must stay in this order, or the
    // first would find a repaired file.
    EXPECT_EQ(load_or_rebuild_state(s).value(), expected) << damaged;
    EXPECT_EQ(read_file(s.state_file()), damaged);
    EXPECT_EQ(read_or_repair_state(s).value(), expected) << damaged;
    EXPECT_EQ(read_file(s.state_file()), *expected.to_json());
  }
  // A sound file is taken as it is.
  MemoryState other;
  // No note mentions session "z", so getting this state back shows that no rebuild took place.
  other.advance_session("z", 0, 1, "h");
  ASSERT_TRUE(write_state(s, other).has_value());
  EXPECT_EQ(load_or_rebuild_state(s).value(), other);
}

// A null scope member is damage like any other: the file is rebuilt from the notes, and the
// counters and failure records it alone held are gone with it.
TEST_F(StateStoreTest, NullScopeMembersAreDamageThatIsRepaired) {
  auto s = store();
  put(note("a", 0, 100, MemoryScope::Global));
  // Taken before the damaged file is written, as the yardstick for the repair. Only the notes feed
  // it.
  const MemoryState rebuilt = rebuild_state(s).value();
  const std::string text =
      R"({"version":2,"scopes":{"global":{"learning":{"ineligible_ranges":1,"abstentions":2,"rejected_candidates":3,)"
      R"("published_accounts":4,"failed_attempts":5},"task_titles":null,"corrections":null,"consumed_raw_ids":null,)"
      R"("last_consolidation_error":{"category":"lock_busy","occurred_at":9}}}})";
  write_file(s.state_file(), text);
  auto read = read_state(s);
  ASSERT_FALSE(read);
  // Column 169 is the last letter of the first null, the one of task_titles. Reading stops there,
  // before the other nulls.
  EXPECT_EQ(read.error().message(), "invalid type: null, expected a map at line 1 column 169");
  auto state = read_or_repair_state(s);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(*state, rebuilt);
  // The contains check comes first because at() throws when the rebuilt state has no global
  // record.
  EXPECT_FALSE(state->scopes.contains("global") && state->scopes.at("global").last_consolidation_error);
  EXPECT_EQ(read_file(s.state_file()), *rebuilt.to_json());
}

TEST_F(StateStoreTest, TheRepairWaitsForNoOne) {
  auto s = store();
  put(note("a", 0, 100, MemoryScope::Global));
  write_file(s.state_file(), "{");
  // The lock has to stay held until the test ends. A second attempt fails even within the same
  // process, and the repair reports that at once and leaves the file alone.
  auto held = lock::MemoryLock::acquire(s, lock::kStateLock, 0);
  ASSERT_TRUE(held);
  EXPECT_EQ(read_or_repair_state(s).error().message(), "memory lock is already held: state");
  EXPECT_EQ(read_file(s.state_file()), "{");
}

TEST_F(StateStoreTest, TheRebuildRefusesWhatDoesNotBelongInTheFolders) {
  auto s = store();
  const fs::path raw = raw_dir(MemoryScope::Global);
  const fs::path projects = paths_.project_memories_dir();
  // One unwelcome entry and the full message it must cause. The functions capture the folder paths
  // by reference, so those must outlive the table.
  struct Case {
    std::function<void()> make;
    std::string error;
  };
  // Folders and links are refused whatever their ending, so link.txt fails where a plain notes.txt
  // is ignored. One bad entry fails the whole rebuild.
  const Case cases[] = {
      {[&] { fs::create_directories(raw / "sub.md"); }, "memory path is unsafe: " + (raw / "sub.md").string()},
      {[&] { fs::create_symlink("elsewhere", raw / "link.txt"); },
       "memory path is unsafe: " + (raw / "link.txt").string()},
      {[&] { write_file(projects / "file", ""); }, "memory path is unsafe: " + (projects / "file").string()},
      {[&] { fs::create_directories(projects / "bad.key"); },
       "memory path component is invalid: project_memory_key contains disallowed character '.'; allowed: "
       "[A-Za-z0-9_-]"},
      {[&] { fs::create_directories(projects / "ok\xff"); },
       "memory path component is invalid: project key is not UTF-8"},
      {[&] { write_file(raw / "big.md", std::string(files::kRawNoteLimit + 1, 'x')); },
       "memory entry exceeds 65536 bytes"},
      {[&] { write_file(raw / "bad.md", "no front matter"); }, "raw memory note is malformed: missing frontmatter"},
  };
  for (const auto& c : cases) {
    // Each case starts from empty folders, so an earlier entry cannot cause the error. raw must
    // exist beforehand because create_symlink does not make parent folders.
    fs::remove_all(s.memories_dir());
    fs::create_directories(raw);
    c.make();
    auto rebuilt = rebuild_state(s);
    ASSERT_FALSE(rebuilt.has_value()) << c.error;
    EXPECT_EQ(rebuilt.error().message(), c.error);
  }
}

TEST_F(StateStoreTest, RecentFilesAreRecomputedFromTheNewestNotes) {
  auto s = store();
  std::vector<std::string> eligible;
  for (int i = 0; i < 20; ++i) eligible.push_back(put(note("s" + std::to_string(i), 0, 1, MemoryScope::Project)));
  // Names are ordered as strings, not by the loop's number: the name for s10 sorts before the one
  // for s2.
  std::sort(eligible.begin(), eligible.end());
  // Newer names that are passed over: version 1, no candidates, another scope, malformed.
  RawMemoryNote old = note("v1", 0, 1, MemoryScope::Project, {{"fact", "x"}}, {}, 1800000000);
  // The version is changed after creation, so put() writes an otherwise valid note.
  old.version = 1;
  put(old);
  put(note("none", 0, 1, MemoryScope::Project, {}, {}, 1800000000));
  RawMemoryNote foreign = note("foreign", 0, 1, MemoryScope::Global, {{"fact", "x"}}, {}, 1800000000);
  // A global note placed in the project's folder: the scope inside the note decides, not the
  // folder.
  write_file(raw_dir(MemoryScope::Project) / raw_files::raw_note_file_name(foreign.source).value(),
             foreign.to_markdown().value());
  // A malformed note is passed over here, whereas rebuild_state fails on one.
  write_file(raw_dir(MemoryScope::Project) / "30000101T000000Z-x-0-1.md", "---\n{}\n---\n");
  write_file(raw_dir(MemoryScope::Project) / "39990101T000000Z-x-0-1.txt", "ignored");

  MemoryState state;
  state.recent_raw_files[project_key()] = {"gone.md"};
  ASSERT_TRUE(refresh_recent_raw_files(s, MemoryScope::Project, state).has_value());
  // Of the 20 names the 16 greatest remain, so the list starts at index 4. The earlier "gone.md"
  // is replaced, not merged.
  EXPECT_EQ(state.recent_raw_files.at(project_key()), std::vector<std::string>(eligible.begin() + 4, eligible.end()));
  EXPECT_FALSE(state.scopes.contains(project_key()));

  // A raw folder without eligible notes, or without the folder, loses the entry; a missing scope
  // folder changes nothing.
  fs::remove_all(raw_dir(MemoryScope::Project));
  // The project's raw folder is gone, so its entry is erased and not left as an empty list.
  ASSERT_TRUE(refresh_recent_raw_files(s, MemoryScope::Project, state).has_value());
  EXPECT_FALSE(state.recent_raw_files.contains(project_key()));
  state.recent_raw_files["global"] = {"kept.md"};
  ASSERT_TRUE(refresh_recent_raw_files(s, MemoryScope::Global, state).has_value());
  EXPECT_FALSE(state.recent_raw_files.contains("global"));
  fs::remove_all(s.memories_dir());
  state.recent_raw_files["global"] = {"kept.md"};
  ASSERT_TRUE(refresh_recent_raw_files(s, MemoryScope::Global, state).has_value());
  EXPECT_EQ(state.recent_raw_files.at("global"), std::vector<std::string>{"kept.md"});

  fs::create_directories(raw_dir(MemoryScope::Global));
  // A name that is not UTF-8 fails the refresh, although a malformed note under a valid name is
  // only skipped.
  write_file(raw_dir(MemoryScope::Global) / "n\xff.md", "");
  EXPECT_EQ(refresh_recent_raw_files(s, MemoryScope::Global, state).error().message(),
            "memory path component is invalid: raw filename is not UTF-8");
  // Without a project the refresh is an error, while recent_raw_files_stale simply answers false.
  EXPECT_EQ(refresh_recent_raw_files(store(false), MemoryScope::Project, state).error().message(),
            "project memory is unavailable for this working directory");
}

TEST_F(StateStoreTest, ARecentListIsStaleWhenItNamesAMissingOrMalformedFile) {
  auto s = store();
  const std::string a = put(note("a", 0, 1, MemoryScope::Global));
  const std::string b = put(note("b", 0, 1, MemoryScope::Global));
  struct Case {
    std::vector<std::string> list;
    bool stale;
  };
  // One bad name makes the whole list stale. The empty list is not stale although two notes lie on
  // disk, since only the listed names are checked.
  const Case cases[] = {
      {{a, b}, false},         {{}, false},     {{a, "gone.md"}, true}, {{a, "noext"}, true}, {{"md"}, true},
      {{"bad.name.md"}, true}, {{".md"}, true},
  };
  for (const auto& c : cases) {
    MemoryState state;
    state.recent_raw_files["global"] = c.list;
    EXPECT_EQ(recent_raw_files_stale(s, MemoryScope::Global, state), c.stale) << testing::PrintToString(c.list);
  }
  MemoryState state;
  // A scope without an entry has nothing that could be stale.
  EXPECT_FALSE(recent_raw_files_stale(s, MemoryScope::Global, state));
  state.recent_raw_files["global"] = {"gone.md"};
  EXPECT_FALSE(recent_raw_files_stale(store(false), MemoryScope::Project, state));
}

}  // namespace
}  // namespace dovek_memory::state
