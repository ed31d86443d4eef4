/*
 * Exercises the store-backed service and reader on real files in temporary folders, without a
 * worker. The tests build a runtime for a work folder, change it through the service or the
 * store's own functions, and compare what the view, the search and the status then report. Later
 * expectations depend on earlier steps, such as the search that must precede a forget, so the
 * order of statements matters.
 */
#include "dovek-chat/app/memory/memory_store.h"

#include <gtest/gtest.h>

#include "memory/raw.h"
#include "memory/runtime.h"
#include "memory/state.h"
#include "memory/store.h"
#include "memory/store/raw_files.h"
#include "memory/store/status.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::memory {
namespace {

namespace ma = dovek_chat::app::memory::memory_actions;

// What a scope without notes, consolidations or failures reports; the same text holds for the
// project and the user scope.
constexpr const char* kNothingYet =
    "0 pending candidates, last consolidation not yet, last error none; learning: 0 ineligible ranges, 0 "
    "abstentions, 0 rejected candidates, 0 published task accounts, 0 failed attempts";

class MemoryStoreTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }
  // The two switches start with different values, so a test can notice when they are mixed up.
  std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime(bool explicit_writes = true) const {
    return dovek_memory::runtime::MemoryRuntime::new_with_policy(
        {.use_memories = true, .generate_memories = false, .explicit_writes = explicit_writes}, paths(), work.path());
  }
  // The working folder the runtime is opened for, and so the project of these tests.
  dovek_testing::TempDir work;
};

// What the dialog and the commands do, on the store of a real folder: a pinned entry shows in the
// scope's view, a search grants it, and forgetting it through the same service removes it.
TEST_F(MemoryStoreTest, PinnedEntriesAreShownFoundAndForgotten) {
  auto rt = runtime();
  auto state = chat_memory_state(rt, nullptr);
  ASSERT_TRUE(state.service && state.enabled);
  EXPECT_TRUE(state.use->load());
  EXPECT_FALSE(state.generate->load());
  auto reader = store_reader(rt);
  ma::MemoryService& service = *state.service;
  ASSERT_TRUE(service.has_project());
  // Checked before the first pin, while the store is still empty.
  EXPECT_EQ(service.snapshot(ma::Scope::Project)->text, kNothingYet);

  ASSERT_TRUE(service.append_pinned(ma::Scope::Project, "Run the linters before pushing."));
  auto view = scope_view(*reader, MemoryScope::Project);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_TRUE(view->curated_file.ends_with("/MEMORY.md")) << view->curated_file;
  EXPECT_NE(view->curated_file.find("/memories/projects/" + reader->project_key() + "/"), std::string::npos);
  EXPECT_NE(view->text.find("Run the linters before pushing."), std::string::npos) << view->text;
  EXPECT_TRUE(view->raw_notes.empty());
  // The pin went to the project, so the global scope must still read as empty text.
  EXPECT_EQ(scope_view(*reader, MemoryScope::Global)->text, "");

  // Not shown yet: not granted.
  EXPECT_EQ(service.delete_granted("projects/" + reader->project_key() + "/MEMORY.md", "x").error(),
            "memory entry was not returned by memory_search or memory_get in this process");
  // This search is what grants the entry: the same service refused a deletion just above and
  // accepts one below.
  auto found = service.search("linters");
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  const ma::FoundEntry& entry = found->front();
  // Search names files relative to the memories folder, and delete_granted takes the path in that
  // same form.
  EXPECT_EQ(entry.path, "projects/" + reader->project_key() + "/MEMORY.md");
  EXPECT_NE(entry.preview.find("Run the linters before pushing."), std::string::npos) << entry.preview;
  EXPECT_NE(entry.entry.find("Run the linters before pushing."), std::string::npos) << entry.entry;
  // Path and entry are handed back exactly as found, which is how the dialog forgets a match too.
  ASSERT_TRUE(service.delete_granted(entry.path, entry.entry));
  // The entry has to be gone both from the file the view reads and from what a search finds.
  EXPECT_EQ(scope_view(*reader, MemoryScope::Project)->text.find("Run the linters"), std::string::npos);
  EXPECT_TRUE(service.search("linters")->empty());

  ASSERT_TRUE(service.append_pinned(ma::Scope::User, "Answers in British English."));
  // Resets the scope pinned one line earlier; the view knows it as Global, so this also checks
  // that the two scope names meet in one place.
  ASSERT_TRUE(service.reset_scope(ma::Scope::User));
  EXPECT_EQ(scope_view(*reader, MemoryScope::Global)->text, "");
}

// The status the chat shows is the store's snapshot: candidates waiting in raw notes, the state's
// records and the latest failure; a note that does not parse makes it unreadable.
TEST_F(MemoryStoreTest, TheStatusIsTheStoresSnapshot) {
  namespace dm = dovek_memory;
  auto rt = runtime();
  auto service = store_service(rt, nullptr);
  // The fields not named keep their defaults, so this also requires zero candidates and no
  // failure.
  EXPECT_EQ(service->store_status(), (StoreStatus{.has_project = true}));
  EXPECT_EQ(service->snapshot(ma::Scope::User)->text, kNothingYet);
  EXPECT_EQ(service->queued_sessions(), 0u);

  const auto& store = rt->store();
  // Writes a raw note straight into the store, as the service has no call for it. A failed ASSERT
  // in here ends the lambda but not the test around it.
  auto put_note = [&](dm::MemoryScope scope, const std::string& session, std::vector<std::string> texts) {
    dm::raw::MemorySource source{session, 0, 10, 1'735'787'045, std::string(64, 'e')};
    std::vector<dm::raw::MemoryCandidate> candidates;
    for (auto& t : texts) candidates.push_back({dm::raw::candidate_id(source, scope, "fact", t), scope, "fact", t});
    auto note = dm::raw::RawMemoryNote::create(source, scope, std::move(candidates));
    ASSERT_TRUE(note) << note.error().message();
    auto written = dm::store::raw_files::write_raw(store, *note);
    ASSERT_TRUE(written) << written.error().message();
  };
  put_note(dm::MemoryScope::Project, "s1", {"uses tabs", "builds with make"});
  put_note(dm::MemoryScope::Global, "s1", {"likes tea"});
  // No state file beside raw notes: what it held cannot be told.
  auto unknown = service->store_status();
  ASSERT_TRUE(unknown) << unknown.error();
  // Two project candidates and one global make 3. The counts come from the notes and stay exact,
  // while consolidation and failure turn unknown.
  EXPECT_EQ(*unknown,
            (StoreStatus{
                .has_project = true, .pending_candidates = 3, .consolidation_known = false, .failure_known = false}));

  namespace st = dm::store::status;
  ASSERT_TRUE(st::record_operation_error(store, dm::MemoryScope::Project, st::MemoryOperation::Extraction, "api",
                                         1'700'000'000));
  ASSERT_TRUE(
      st::record_operation_error(store, dm::MemoryScope::Global, st::MemoryOperation::Consolidation, "memory", 60));
  auto state = dm::state::read_state(store);
  // The outer value says the read worked, the inner one that a state file exists now, which
  // recording the errors has brought about.
  ASSERT_TRUE(state && *state);
  (*state)->scopes["global"].last_consolidated_at = 0;
  ASSERT_TRUE(dm::state::write_state(store, **state));
  auto known = service->store_status();
  ASSERT_TRUE(known) << known.error();
  // The failures were recorded at 1,700,000,000 in the project and at 60 in global, so the later
  // one, from the project, is the active one. The consolidation time of 0 must survive as a real
  // time.
  EXPECT_EQ(*known, (StoreStatus{.has_project = true,
                                 .pending_candidates = 3,
                                 .consolidation_known = true,
                                 .last_consolidated_at = 0,
                                 .failure_known = true,
                                 .active_failure = ActiveFailure{MemoryOperation::Extraction, MemoryScope::Project,
                                                                 "api", 1'700'000'000}}));
  // The project has no consolidation of its own, so it says "not yet" although global has one. Its
  // recorded extraction error counts as 1 failed attempt, in the singular.
  EXPECT_EQ(service->snapshot(ma::Scope::Project)->text,
            "2 pending candidates, last consolidation not yet, last error extraction api at 2023-11-14T22:13:20Z; "
            "learning: 0 ineligible ranges, 0 abstentions, 0 rejected candidates, 0 published task accounts, 1 "
            "failed attempt");
  // The global scope shows its own older failure, not the project's newer one: 60 seconds after
  // the epoch is 00:01:00. Its consolidation error adds nothing to the failed attempts.
  EXPECT_EQ(service->snapshot(ma::Scope::User)->text,
            "1 pending candidate, last consolidation 1970-01-01T00:00:00Z, last error consolidation memory at "
            "1970-01-01T00:01:00Z; learning: 0 ineligible ranges, 0 abstentions, 0 rejected candidates, 0 published "
            "task accounts, 0 failed attempts");

  dovek_testing::write_file(store.scope_paths(dm::MemoryScope::Project)->raw_dir / "broken.md", "no note");
  // Compares the 29 characters up to and including the colon, leaving out the detail that follows.
  EXPECT_EQ(service->store_status().error().substr(0, 29), "raw memory note is malformed:");
  // The broken note lies in the project's folder, yet the user scope fails as well, because both
  // come from one snapshot.
  EXPECT_FALSE(service->snapshot(ma::Scope::User));
}

// The chat's switches reach the runtime that its own server's sessions read.
TEST_F(MemoryStoreTest, TheRuntimeFollowsTheChatsSwitches) {
  auto rt = runtime();
  auto service = store_service(rt, nullptr);
  // Both values are the opposite of the runtime's initial ones, so a call that did nothing, or
  // swapped the two, would fail the checks below.
  service->follow_switches(/*use=*/false, /*generate=*/true);
  EXPECT_FALSE(rt->use_memories());
  EXPECT_TRUE(rt->generate_memories());
  service->rearm_catch_up();  // no worker: nothing to ask
}

TEST_F(MemoryStoreTest, WithoutARuntimeTheChatHasNoMemory) {
  auto state = chat_memory_state(nullptr, nullptr);
  EXPECT_FALSE(state.enabled);
  EXPECT_EQ(state.service, nullptr);
  // The disabled state needs no service to give its answer; the status call returns the refusal
  // text.
  EXPECT_EQ(ma::memory_status(state).error(), ma::kDisabled);
}

// A store without explicit writes reads a scope only without a pending deletion, and says so.
TEST_F(MemoryStoreTest, ReadsOfAStoreWithoutExplicitWrites) {
  // The runtime is a temporary here, and the reader's shared pointer is what keeps it alive.
  auto reader = store_reader(runtime(/*explicit_writes=*/false));
  EXPECT_FALSE(reader->finishes_deletions());
  // Nothing is pending in this store; the message depends on the scope alone.
  EXPECT_EQ(reader->pending_forget_error(MemoryScope::Global).message, "memory deletion is pending for Global");
  // Comparing the expected with false demands a successful read as well as that answer, so an
  // error would fail too.
  EXPECT_EQ(reader->has_pending_forget(MemoryScope::Project), false);
}

}  // namespace
}  // namespace dovek_chat::app::memory
