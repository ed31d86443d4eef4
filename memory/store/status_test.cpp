/*
 * Checks the status snapshot and the recording of failures against files under a temporary state
 * root. The fixture puts raw notes and state files straight on disk, the calls under test read or
 * change them, and the results are compared with the snapshot or with the state file parsed again.
 * Table tests that use the disk delete the memories folder before each row, so that rows do not
 * see each other's files. Where a call must not write, the state file's inode, its bytes or its
 * absence shows it.
 */
#include "memory/store/status.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "fs/entry.h"
#include "memory/lock.h"
#include "memory/raw_files.h"
#include "memory/raw_testing.h"
#include "memory/state.h"
#include "memory/store.h"
#include "testing/temp_home.h"

namespace dovek_memory::store::status {
namespace {

namespace fs = std::filesystem;
using dovek_testing::read_file;
using dovek_testing::write_file;
using raw::RawMemoryNote;
using state::MemoryFailure;
using state::MemoryState;

// Each store() call builds a new store over the same root, so what one call leaves for the next is
// on disk.
class StatusTest : public dovek_testing::TempHomeTest {
 protected:
  MemoryStore store(bool with_project = true) const {
    std::optional<identity::ProjectMemoryIdentity> project;
    // A fixed root gives the same project key in each store a test builds.
    if (with_project) project = identity::ProjectMemoryIdentity::from_canonical_root("/srv/app");
    return MemoryStore(*dovek_config::paths::Paths::from_root(state_root()), std::move(project), true);
  }
  std::string project_key() const { return *store().scope_key(MemoryScope::Project); }
  fs::path raw_dir(MemoryScope scope) const { return store().scope_paths(scope)->raw_dir; }

  // A note of the scope with one candidate per (category, text), written under its own name.
  RawMemoryNote put_note(MemoryScope scope, const std::string& session,
                         const std::vector<std::pair<std::string, std::string>>& items,
                         const std::function<void(RawMemoryNote&)>& change = {}) const {
    auto note = raw::raw_testing::note(raw::raw_testing::source(session, 0, 10, 1'735'787'045), scope, items);
    // Runs before the file name and the markdown are derived, so a change to the note shows in
    // both.
    if (change) change(note);
    // The name comes from the note's source: notes of one scope need different sessions to lie
    // side by side.
    write_file(raw_dir(scope) / *dovek_memory::raw_files::raw_note_file_name(note.source), *note.to_markdown());
    return note;
  }
  void put_state(const MemoryState& s) const { write_file(store().state_file(), *s.to_json()); }
  MemoryState get_state() const {
    auto s = MemoryState::parse_bytes(read_file(store().state_file()));
    // The message is evaluated only when parsing failed, which is when there is an error to read.
    // The empty state returned then lets the test go on and report its other checks.
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : MemoryState{};
  }
  // The state file's inode: every write replaces the file.
  ino_t state_inode() const { return dovek_fs::file::symlink_status(store().state_file()).value().st_ino; }
};

TEST_F(StatusTest, NothingOnDiskIsKnownToBeEmpty) {
  auto snapshot = status_snapshot(store());
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  // Equality with a default status covers all the fields at once, including the pending count and
  // its flag.
  EXPECT_EQ(snapshot->global, MemoryScopeStatus{});
  ASSERT_TRUE(snapshot->project);
  EXPECT_EQ(*snapshot->project, MemoryScopeStatus{});
  EXPECT_EQ(snapshot->project_dir, store().scope_paths(MemoryScope::Project)->dir);
  EXPECT_TRUE(snapshot->last_consolidation_known);
  EXPECT_TRUE(snapshot->last_error_known);
  EXPECT_FALSE(snapshot->active_failure());
  // Taking the snapshot must not create the folder it looks for; otherwise the next snapshot would
  // no longer know that there were no errors.
  EXPECT_FALSE(fs::exists(state_root() / "memories"));

  auto global_only = status_snapshot(store(/*with_project=*/false));
  ASSERT_TRUE(global_only);
  EXPECT_FALSE(global_only->project);
  EXPECT_FALSE(global_only->project_dir);
}

// Without a state file the store can only vouch for what was never there.
TEST_F(StatusTest, WithoutAStateFileWhatCanBeTold) {
  struct Row {
    const char* name;
    std::function<void()> set;
    bool consolidation_known, error_known;
  };
  // The columns are independent: an empty folder already makes the errors unknown, while the
  // consolidation becomes unknown only with a raw note. The project row has no candidates, so the
  // note itself must count, and its scope must reach the shared flag.
  const Row rows[] = {
      {"an empty memories folder", [this] { fs::create_directories(state_root() / "memories"); }, true, false},
      {"a global raw note",
       [this] {
         put_note(MemoryScope::Global, "s1", {{"fact", "uses tabs"}});
       },
       false, false},
      {"a project raw note without candidates", [this] { put_note(MemoryScope::Project, "s1", {}); }, false, false},
      {"a state file",
       [this] {
         // The same note as in the global row, so the state file alone accounts for both flags
         // being true, even though it has no records.
         put_note(MemoryScope::Global, "s1", {{"fact", "uses tabs"}});
         put_state(MemoryState{});
       },
       true, true},
  };
  for (const auto& r : rows) {
    fs::remove_all(state_root() / "memories");
    r.set();
    auto snapshot = status_snapshot(store());
    ASSERT_TRUE(snapshot) << r.name << ": " << snapshot.error().message();
    EXPECT_EQ(snapshot->last_consolidation_known, r.consolidation_known) << r.name;
    EXPECT_EQ(snapshot->last_error_known, r.error_known) << r.name;
  }
}

TEST_F(StatusTest, PendingCandidatesOfTheExaminedNotes) {
  const std::string consumed_text = "consumed";
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> items;
    std::function<void(RawMemoryNote&)> change;
    uint64_t pending;
  };
  // The consolidated and version 1 notes are dropped whole by the scan, before their candidates
  // are counted. In the last row both candidates reach the count and the consumed id takes one
  // away, 2 - 1 = 1.
  const Row rows[] = {
      {"two facts", {{"fact", "a"}, {"preference", "b"}}, {}, 2},
      {"tasks never count", {{"task", "fixed the build"}, {"fact", "a"}}, {}, 1},
      {"consolidated", {{"fact", "a"}}, [](RawMemoryNote& n) { n.consolidated_at = n.source.generated_at; }, 0},
      {"version 1", {{"fact", "a"}}, [](RawMemoryNote& n) { n.version = 1; }, 0},
      {"consumed ids", {{"fact", "a"}, {"fact", consumed_text}}, {}, 1},
  };
  for (const auto& r : rows) {
    fs::remove_all(state_root() / "memories");
    auto note = put_note(MemoryScope::Project, "s1", r.items, r.change);
    MemoryState st;
    // Finds the id through the text, so the table need not know how ids are formed. Rows without
    // that text store a state with no records.
    for (const auto& c : note.candidates)
      if (c.text == consumed_text) st.scopes[project_key()].consumed_raw_ids.insert(c.id);
    put_state(st);
    auto snapshot = status_snapshot(store());
    ASSERT_TRUE(snapshot) << r.name << ": " << snapshot.error().message();
    EXPECT_EQ(snapshot->project->pending_candidates, r.pending) << r.name;
    EXPECT_FALSE(snapshot->project->pending_truncated) << r.name;
    // The note lies in the project's folder, so a count here would mean that the scopes are mixed
    // up.
    EXPECT_EQ(snapshot->global.pending_candidates, 0u) << r.name;
  }
}

// Sixteen entries are examined, whatever their names; a seventeenth only marks the count partial.
TEST_F(StatusTest, AtMostSixteenEntriesAreExamined) {
  struct Row {
    size_t notes, others;
    uint64_t pending;
    bool truncated;
  };
  // The limit is on entries, not notes: 17 foreign files use it up with nothing pending, and 15
  // notes with one foreign file just fit. Of 17 notes it does not matter which one the listing
  // leaves to the end, because each holds one candidate and any 16 give 16.
  const Row rows[] = {
      {16, 0, 16, false},
      {17, 0, 16, true},
      {0, 17, 0, true},
      {15, 1, 15, false},
  };
  for (const auto& r : rows) {
    fs::remove_all(state_root() / "memories");
    for (size_t i = 0; i < r.notes; ++i) put_note(MemoryScope::Global, "s" + std::to_string(i), {{"fact", "a"}});
    // Without the md extension the content is never parsed; as a note, "x" would fail the
    // snapshot.
    for (size_t i = 0; i < r.others; ++i) write_file(raw_dir(MemoryScope::Global) / ("x" + std::to_string(i)), "x");
    auto snapshot = status_snapshot(store());
    ASSERT_TRUE(snapshot) << r.notes << "+" << r.others << ": " << snapshot.error().message();
    EXPECT_EQ(snapshot->global.pending_candidates, r.pending) << r.notes << "+" << r.others;
    EXPECT_EQ(snapshot->global.pending_truncated, r.truncated) << r.notes << "+" << r.others;
  }
}

TEST_F(StatusTest, ScopeRecordsAreCopied) {
  MemoryState st;
  // Stays valid when the project's record is added below, because inserting into a std::map does
  // not move its elements. The comparison of the learning counters relies on that.
  auto& g = st.scopes["global"];
  g.last_consolidated_at = 100;
  g.last_extraction_error = MemoryFailure{"api", 50};
  // Five different values, so that two swapped counters would show.
  g.learning = {.ineligible_ranges = 1,
                .abstentions = 2,
                .rejected_candidates = 3,
                .published_accounts = 4,
                .failed_attempts = 5};
  st.scopes[project_key()].last_consolidation_error = MemoryFailure{"memory", 60};
  put_state(st);
  auto snapshot = status_snapshot(store());
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->global.last_consolidated_at, 100);
  EXPECT_EQ(snapshot->global.last_extraction_error, (MemoryFailure{"api", 50}));
  EXPECT_FALSE(snapshot->global.last_consolidation_error);
  EXPECT_EQ(snapshot->global.learning, g.learning);
  EXPECT_EQ(snapshot->project->last_consolidation_error, (MemoryFailure{"memory", 60}));
  EXPECT_EQ(snapshot->project->learning, state::LearningCounts{});
  // The project's failure at 60 is later than the global one at 50, so it wins although its scope
  // comes second.
  auto active = snapshot->active_failure();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->scope, MemoryScope::Project);
  EXPECT_EQ(active->operation, MemoryOperation::Consolidation);
  EXPECT_EQ(active->category, "memory");
  EXPECT_EQ(active->occurred_at, 60);
}

TEST_F(StatusTest, TheFirstErrorFailsTheSnapshot) {
  struct Row {
    const char* name;
    std::function<void()> set;
    std::string error;
  };
  // One defect per row, in either scope or in the state file, and each must fail the whole
  // snapshot. The oversized note is 65,537 bytes, one over the limit named in its message.
  const Row rows[] = {
      {"a malformed state file", [this] { write_file(store().state_file(), "{"); }, "EOF while parsing"},
      {"a malformed note", [this] { write_file(raw_dir(MemoryScope::Project) / "a.md", "no note"); },
       "raw memory note is malformed"},
      {"an oversized note", [this] { write_file(raw_dir(MemoryScope::Global) / "a.md", std::string(65'537, 'x')); },
       "memory entry exceeds 65536 bytes"},
      {"a note of the other scope",
       [this] {
         // The note is well formed and only lies in the wrong scope's folder. It is refused with
         // the same message as a malformed one.
         auto note =
             raw::raw_testing::note(raw::raw_testing::source("s1", 0, 10, 1), MemoryScope::Project, {{"fact", "a"}});
         write_file(raw_dir(MemoryScope::Global) / "moved.md", *note.to_markdown());
       },
       "raw memory note is malformed"},
      {"a linked raw folder",
       [this] {
         // The link's parent has to exist before the link can be made. The target is an ordinary
         // empty folder, so the refusal is due to the link and not to what lies behind it.
         fs::create_directories(state_root() / "memories");
         fs::create_directories(state_root() / "elsewhere");
         fs::create_directory_symlink(state_root() / "elsewhere", raw_dir(MemoryScope::Global));
       },
       "memory path is unsafe"},
      {"a file for the memories folder", [this] { write_file(state_root() / "memories", "x"); },
       "memory path is unsafe"},
  };
  for (const auto& r : rows) {
    // Removes a link itself without following it, which is why the target needs its own removal.
    // It also deletes the plain file that the last row puts here.
    fs::remove_all(state_root() / "memories");
    fs::remove_all(state_root() / "elsewhere");
    r.set();
    auto snapshot = status_snapshot(store());
    ASSERT_FALSE(snapshot) << r.name;
    EXPECT_NE(snapshot.error().message().find(r.error), std::string::npos)
        << r.name << ": " << snapshot.error().message();
  }
}

TEST_F(StatusTest, TheActiveFailureIsTheLatest) {
  using F = std::optional<MemoryFailure>;
  struct Row {
    const char* name;
    F global_extraction, global_consolidation, project_extraction, project_consolidation;
    bool with_project;
    std::optional<std::pair<MemoryScope, MemoryOperation>> want;
  };
  const auto G = MemoryScope::Global, P = MemoryScope::Project;
  const auto X = MemoryOperation::Extraction, C = MemoryOperation::Consolidation;
  // In "the largest time" the candidates are 9, 3 and 7 in checking order, so the first one stays.
  // In the tie rows both times are 5 and the later position replaces the earlier. In the last row
  // the project's 9 is never stored, which leaves the global 1.
  const Row rows[] = {
      {"none", {}, {}, {}, {}, true, std::nullopt},
      {"only one", {}, MemoryFailure{"api", 5}, {}, {}, true, std::pair(G, C)},
      {"the largest time",
       MemoryFailure{"api", 9},
       {},
       MemoryFailure{"api", 3},
       MemoryFailure{"api", 7},
       true,
       std::pair(G, X)},
      {"a tie goes to the later field",
       MemoryFailure{"api", 5},
       {},
       {},
       MemoryFailure{"memory", 5},
       true,
       std::pair(P, C)},
      {"a tie within the global scope",
       MemoryFailure{"api", 5},
       MemoryFailure{"api", 5},
       {},
       {},
       true,
       std::pair(G, C)},
      {"no project, no project failure",
       MemoryFailure{"api", 1},
       {},
       MemoryFailure{"api", 9},
       {},
       false,
       std::pair(G, X)},
  };
  for (const auto& r : rows) {
    MemoryStatusSnapshot s;
    s.global.last_extraction_error = r.global_extraction;
    s.global.last_consolidation_error = r.global_consolidation;
    if (r.with_project) s.project.emplace();
    // Without a project this binds to the global status merely to have something to refer to; the
    // condition below keeps the global failures from being overwritten.
    MemoryScopeStatus& project = r.with_project ? *s.project : s.global;
    if (r.with_project) {
      project.last_extraction_error = r.project_extraction;
      project.last_consolidation_error = r.project_consolidation;
    }
    auto active = s.active_failure();
    // Stops the test on a mismatch, so that past the next line both optionals hold a value and can
    // be read.
    ASSERT_EQ(active.has_value(), r.want.has_value()) << r.name;
    if (!active) continue;
    EXPECT_EQ(active->scope, r.want->first) << r.name;
    EXPECT_EQ(active->operation, r.want->second) << r.name;
  }
}

TEST_F(StatusTest, RecordingAFailure) {
  auto s = store();
  // Categories of their own stay; anything else is "unknown".
  const std::pair<std::string_view, std::string_view> words[] = {{"api", "api"},
                                                                 {"memory", "memory"},
                                                                 {"lock_busy", "lock_busy"},
                                                                 {"helper_response", "helper_response"},
                                                                 {"timeout", "unknown"},
                                                                 {"API", "unknown"},
                                                                 {"", "unknown"}};
  int64_t at = 1000;
  // The time rises with each word, from 1001 to 1007, so each call records a new failure. With a
  // fixed time the last three words would all be the same "unknown" failure, and the second and
  // third of them would not be written.
  for (const auto& [given, stored] : words) {
    ASSERT_TRUE(record_operation_error(s, MemoryScope::Global, MemoryOperation::Consolidation, given, ++at));
    EXPECT_EQ(get_state().scopes["global"].last_consolidation_error, (MemoryFailure{std::string(stored), at})) << given;
  }

  // The same consolidation failure again writes nothing; another time does.
  ino_t before = state_inode();
  // The stored failure came from the empty word. "timeout" equals it because the comparison is
  // made after both have become "unknown".
  ASSERT_TRUE(record_operation_error(s, MemoryScope::Global, MemoryOperation::Consolidation, "timeout", at));
  EXPECT_EQ(state_inode(), before);
  ASSERT_TRUE(record_operation_error(s, MemoryScope::Global, MemoryOperation::Consolidation, "timeout", at + 1));
  EXPECT_NE(state_inode(), before);
  // Eight consolidation failures have been written by now, and none of them may count as a failed
  // extraction attempt.
  EXPECT_EQ(get_state().scopes["global"].learning.failed_attempts, 0u);

  // Each extraction failure is a failed attempt, the same failure again too.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(record_operation_error(s, MemoryScope::Project, MemoryOperation::Extraction, "api", 2000));
  auto after = get_state().scopes[project_key()];
  EXPECT_EQ(after.learning.failed_attempts, 2u);
  EXPECT_EQ(after.last_extraction_error, (MemoryFailure{"api", 2000}));
  EXPECT_FALSE(after.last_consolidation_error);

  // The snapshot reads what was recorded.
  auto snapshot = status_snapshot(s);
  ASSERT_TRUE(snapshot);
  // The project's extraction failure at 2000 is later than the global consolidation failure at
  // 1008. The category is a view into `snapshot`, which has to live as long as `active` is used.
  auto active = snapshot->active_failure();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->scope, MemoryScope::Project);
  EXPECT_EQ(active->operation, MemoryOperation::Extraction);
  EXPECT_EQ(active->category, "api");
}

TEST_F(StatusTest, TheCounterSaturates) {
  MemoryState st;
  // Starts at the maximum, so that one more attempt would wrap to zero if the counter were simply
  // incremented.
  st.scopes["global"].learning.failed_attempts = std::numeric_limits<uint64_t>::max();
  put_state(st);
  ASSERT_TRUE(record_operation_error(store(), MemoryScope::Global, MemoryOperation::Extraction, "api", 1));
  EXPECT_EQ(get_state().scopes["global"].learning.failed_attempts, std::numeric_limits<uint64_t>::max());
}

TEST_F(StatusTest, ClearingAFailure) {
  auto s = store();
  // Nothing recorded anywhere: nothing is written, not even a rebuilt state.
  ASSERT_TRUE(record_operation_error(s, MemoryScope::Project, MemoryOperation::Extraction, std::nullopt, 1));
  EXPECT_FALSE(fs::exists(s.state_file()));

  MemoryState st;
  st.scopes["global"].last_extraction_error = MemoryFailure{"api", 5};
  st.scopes["global"].last_consolidation_error = MemoryFailure{"memory", 6};
  // A counter that is not zero, to show below that clearing a failure does not take back the
  // attempts.
  st.scopes["global"].learning.failed_attempts = 3;
  put_state(st);
  ino_t before = state_inode();
  // A scope without a record, and a field already clear: no write, no record made.
  ASSERT_TRUE(record_operation_error(s, MemoryScope::Project, MemoryOperation::Consolidation, std::nullopt, 1));
  EXPECT_EQ(state_inode(), before);
  // Checked in the file as well, since looking up the key with operator[] would itself add the
  // record being tested for.
  EXPECT_FALSE(get_state().scopes.contains(project_key()));

  // Clears one field only: the other operation's failure and the counter must survive. The time
  // passed in plays no part in clearing.
  ASSERT_TRUE(record_operation_error(s, MemoryScope::Global, MemoryOperation::Extraction, std::nullopt, 7));
  auto after = get_state().scopes["global"];
  EXPECT_FALSE(after.last_extraction_error);
  EXPECT_EQ(after.last_consolidation_error, (MemoryFailure{"memory", 6}));
  EXPECT_EQ(after.learning.failed_attempts, 3u);
  // Taken again because the clear just made replaced the file; the second clear finds the field
  // empty and must leave this one in place.
  before = state_inode();
  ASSERT_TRUE(record_operation_error(s, MemoryScope::Global, MemoryOperation::Extraction, std::nullopt, 8));
  EXPECT_EQ(state_inode(), before);
}

TEST_F(StatusTest, RefusalsChangeNothing) {
  auto s = store();
  MemoryState st;
  st.scopes["global"].last_consolidated_at = 4;
  put_state(st);
  // The bytes are kept and compared once after both refusals, so a write by either of them would
  // show.
  const std::string bytes = read_file(s.state_file());
  {
    // Held by the test itself to make the call below find the lock taken. The inner block releases
    // it again, without which the later calls would be refused as busy too.
    auto held = lock::MemoryLock::acquire(s, lock::kStateLock, 0);
    ASSERT_TRUE(held);
    auto busy = record_operation_error(s, MemoryScope::Global, MemoryOperation::Extraction, "api", 1);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "memory lock is already held: state");
  }
  // Here the lock is free and the refusal comes from the missing project key, which is looked up
  // after the state is loaded but before it is changed.
  auto no_project = record_operation_error(store(/*with_project=*/false), MemoryScope::Project,
                                           MemoryOperation::Extraction, "api", 1);
  ASSERT_FALSE(no_project);
  EXPECT_TRUE(no_project.error().is<MemoryError::ProjectUnavailable>()) << no_project.error().message();
  EXPECT_EQ(read_file(s.state_file()), bytes);
  // The lock went with each call.
  EXPECT_TRUE(record_operation_error(s, MemoryScope::Global, MemoryOperation::Extraction, "api", 1));
}

}  // namespace
}  // namespace dovek_memory::store::status
