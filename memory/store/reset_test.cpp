/*
 * Checks a scope reset by its effect on files. The fixture writes notes and the state directly, a
 * test calls reset_scope, and the files are then parsed or compared byte for byte. Besides what
 * must go, the tests look at what must stay: the other scope, the read positions, files that are
 * not notes, and the whole raw folder when a lock is busy.
 */
#include "memory/store/reset.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "memory/lock.h"
#include "memory/raw.h"
#include "memory/raw_files.h"
#include "memory/state.h"
#include "memory/store.h"
#include "testing/temp_home.h"

namespace dovek_memory::store::reset {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the next line runs.
void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Every file under `dir` with its bytes.
std::map<std::string, std::string> tree(const fs::path& dir) {
  // Keyed by relative path in a sorted map, so two snapshots compare equal whatever order the
  // directory is walked in.
  std::map<std::string, std::string> out;
  // Iterating a missing folder would throw; an empty map stands for it instead.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = dovek_testing::read_file(e.path());
  }
  return out;
}

// Unlike a single shared store, the fixture offers a factory; what links its helpers is the state
// root on disk. add_note does not touch the state, so a test that needs positions or recent lists
// has to build them and call put_state.
class ResetScopeTest : public dovek_testing::TempHomeTest {
 protected:
  MemoryStore store() const {
    return MemoryStore(*dovek_config::paths::Paths::from_root(state_root()),
                       identity::ProjectMemoryIdentity::from_canonical_root("/srv/app"), true);
  }

  // A raw note of `scope` with one candidate per text, written where it belongs; its file name.
  std::string add_note(MemoryScope scope, const std::string& session, std::vector<std::string> texts) {
    raw::MemorySource source{.session_id = session,
                             .byte_start = 0,
                             .byte_end = 100,
                             .generated_at = 1'735'787'045,
                             .content_hash = std::string(64, 'c')};
    std::vector<raw::MemoryCandidate> cs;
    // The id is computed from the same source, scope, category and text that the candidate
    // carries.
    for (auto& t : texts) cs.push_back({raw::candidate_id(source, scope, "fact", t), scope, "fact", t});
    auto note = raw::RawMemoryNote::create(source, scope, std::move(cs));
    EXPECT_TRUE(note) << note.error().message();
    // Set by hand, so that a reset has a consolidation time to clear.
    note->consolidated_at = 1'735'790'000;
    auto name = *dovek_memory::raw_files::raw_note_file_name(source);
    auto paths = *store().scope_paths(scope);
    EXPECT_TRUE(store().ensure_scope_dirs(scope));
    put(paths.raw_dir / name, note->render()->text);
    return name;
  }

  void put_state(const state::MemoryState& s) {
    // Creates the folder itself, so a state can be stored for a scope that has no files yet.
    fs::create_directories(state_root() / "memories");
    put(state_root() / "memories" / "state.json", *s.to_json());
  }
  state::MemoryState get_state() const {
    auto s = state::MemoryState::parse_bytes(dovek_testing::read_file(state_root() / "memories" / "state.json"));
    EXPECT_TRUE(s) << s.error().message();
    // A parse failure is already recorded by the check above; the empty state merely lets the test
    // run on without reading a missing value.
    return s ? *s : state::MemoryState{};
  }
};

TEST_F(ResetScopeTest, EmptiesTheScopeAndKeepsWhatWasRead) {
  auto s = store();
  const auto project = *s.scope_paths(MemoryScope::Project);
  const auto global = *s.scope_paths(MemoryScope::Global);
  std::string a = add_note(MemoryScope::Project, "s1", {"uses tabs", "builds with make"});
  std::string b = add_note(MemoryScope::Project, "s2", {"prefers short names"});
  // The same session id as the first project note. The two lie in different raw folders, so
  // resetting one scope must not reach the other's file.
  std::string g = add_note(MemoryScope::Global, "s1", {"likes tea"});
  // Lacks the .md extension, so the reset should leave its bytes alone even though it lies among
  // the notes.
  put(project.raw_dir / "notes.txt", "not a note");
  ASSERT_TRUE(s.write_curated(MemoryScope::Project, "# Project Memory\n\n## Pinned\n\n- keep\n"));
  ASSERT_TRUE(s.write_curated(MemoryScope::Global, "# Global\n"));
  put(project.dir / "pending-forget.json", R"({"text":"x","sources":[],"files":[],"remove_literal":true})");

  state::MemoryState st;
  st.sessions["s1"].processed_byte = 100;
  st.sessions["s2"].processed_byte = 100;
  const std::string key = *s.scope_key(MemoryScope::Project);
  // Different values for the two scopes, so the check on the global entry further down cannot be
  // met by the project's value.
  st.scopes[key].last_consolidated_at = 5;
  st.scopes["global"].last_consolidated_at = 6;
  st.recent_raw_files[key] = {a, b};
  st.recent_raw_files["global"] = {g};
  put_state(st);
  // Taken before the reset for a byte comparison, which would show even a rewrite that keeps the
  // meaning.
  const std::string global_note = dovek_testing::read_file(global.raw_dir / g);

  // Confirms that there are candidates and a consolidation time to lose. Without this, the checks
  // for their absence could pass on a note that never had them.
  auto seeded = raw::RawMemoryNote::parse(dovek_testing::read_file(project.raw_dir / a));
  ASSERT_TRUE(seeded && seeded->candidates.size() == 2 && seeded->consolidated_at);

  ASSERT_TRUE(reset_scope(s, MemoryScope::Project));

  for (const auto& name : {a, b}) {
    auto text = dovek_testing::read_file(project.raw_dir / name);
    auto note = raw::RawMemoryNote::parse_in_scope(text, MemoryScope::Project);
    ASSERT_TRUE(note) << note.error().message();
    EXPECT_TRUE(note->candidates.empty());
    EXPECT_FALSE(note->consolidated_at);
    // The source survives, so the emptied note still records which range of which session it
    // covers.
    EXPECT_EQ(note->source.session_id, name == a ? "s1" : "s2");
    EXPECT_EQ(note->batch_scopes, std::vector<MemoryScope>{MemoryScope::Project});
  }
  EXPECT_EQ(dovek_testing::read_file(project.raw_dir / "notes.txt"), "not a note");
  EXPECT_FALSE(fs::exists(project.memory_file));
  EXPECT_FALSE(fs::exists(project.dir / "pending-forget.json"));
  // The reset empties the scope's folder but does not remove it.
  EXPECT_TRUE(fs::is_directory(project.dir));

  auto after = get_state();
  // Compares the complete session map, so the positions must come through the state rewrite
  // unchanged.
  EXPECT_EQ(after.sessions, st.sessions);
  EXPECT_FALSE(after.scopes.contains(key));
  EXPECT_FALSE(after.recent_raw_files.contains(key));
  EXPECT_EQ(after.scopes["global"].last_consolidated_at, 6);
  EXPECT_EQ(after.recent_raw_files["global"], std::vector<std::string>{g});
  // The other scope is untouched.
  EXPECT_EQ(dovek_testing::read_file(global.memory_file), "# Global\n");
  EXPECT_EQ(dovek_testing::read_file(global.raw_dir / g), global_note);
  // Both locks were let go.
  EXPECT_FALSE(fs::exists(state_root() / "memories" / "locks" / "state.lock"));
  EXPECT_FALSE(fs::exists(state_root() / "memories" / "locks" / ("project-" + s.project()->key + ".lock")));
}

TEST_F(ResetScopeTest, AScopeThatWasNeverWrittenOnlyLosesItsStateEntries) {
  auto s = store();
  const std::string key = *s.scope_key(MemoryScope::Project);
  state::MemoryState st;
  st.sessions["s1"].processed_byte = 7;
  st.scopes[key].last_consolidated_at = 5;
  put_state(st);
  // Kept to show further down that the first reset did rewrite the file.
  const std::string before = dovek_testing::read_file(state_root() / "memories" / "state.json");

  ASSERT_TRUE(reset_scope(s, MemoryScope::Project));
  // The project has state entries but no folder. The reset must not create one on its way to the
  // state.
  EXPECT_FALSE(fs::exists(state_root() / "memories" / "projects"));
  auto after = get_state();
  EXPECT_EQ(after.sessions, st.sessions);
  EXPECT_TRUE(after.scopes.empty());

  // Nothing left to remove: the state file is not written again.
  const std::string written = dovek_testing::read_file(state_root() / "memories" / "state.json");
  ASSERT_TRUE(reset_scope(s, MemoryScope::Project));
  EXPECT_EQ(dovek_testing::read_file(state_root() / "memories" / "state.json"), written);
  // Without this, the equality above would also hold if neither call had written anything.
  EXPECT_NE(written, before);
  auto files = tree(state_root() / "memories");
  std::set<std::string> names;
  for (const auto& [name, bytes] : files) names.insert(name);
  // The state file and the two guard files are what remains: the .lock records are gone, while the
  // guards outlive the locks.
  EXPECT_EQ(names,
            (std::set<std::string>{"state.json", "locks/state.guard", "locks/project-" + s.project()->key + ".guard"}));
}

TEST_F(ResetScopeTest, ABusyLockStopsTheResetBeforeAnyChange) {
  auto s = store();
  add_note(MemoryScope::Global, "s1", {"likes tea"});
  ASSERT_TRUE(s.write_curated(MemoryScope::Global, "# Global\n"));
  // A holder that died a moment ago: its record blocks for an hour, with the guard free.
  fs::path locks = state_root() / "memories" / "locks";
  fs::create_directories(locks);
  // Blocks the second lock and not the first. The reset gets the scope's lock, waits for the state
  // lock and has to give up with the scope's lock in hand.
  put(locks / "state.lock", R"({"pid":1,"acquired_at":)" +
                                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count()) +
                                R"(,"token":"t"})");
  // Covers the raw folder alone, because taking the scope's lock may itself change files under
  // locks.
  const auto before = tree(state_root() / "memories" / "raw");

  auto r = reset_scope(s, MemoryScope::Global);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "memory lock is already held: state");
  EXPECT_EQ(tree(state_root() / "memories" / "raw"), before);
  EXPECT_EQ(dovek_testing::read_file(state_root() / "memories" / "MEMORY.md"), "# Global\n");
  // The scope's lock, taken first, was let go.
  EXPECT_FALSE(fs::exists(locks / "global.lock"));
  // Acquiring with no wait succeeds just when the lock is free. The result is a temporary, so the
  // lock is let go again at once.
  EXPECT_TRUE(lock::MemoryLock::acquire(s, "global", 0));
}

TEST_F(ResetScopeTest, WithoutAProjectTheProjectScopeIsUnavailable) {
  // Without a project, the request for the lock's name already fails. That comes before any lock
  // is taken, which is why not even the memories folder appears.
  MemoryStore s(*dovek_config::paths::Paths::from_root(state_root()), std::nullopt, true);
  EXPECT_EQ(reset_scope(s, MemoryScope::Project).error().message(),
            "project memory is unavailable for this working directory");
  EXPECT_FALSE(fs::exists(state_root() / "memories"));
}

}  // namespace
}  // namespace dovek_memory::store::reset
