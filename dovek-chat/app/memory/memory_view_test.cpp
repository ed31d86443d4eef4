/*
 * Checks how the memory store's state becomes the text a user sees: timestamps, the line for a
 * failed job, the view of one scope, and the overview that the host services build. A FakeStore
 * stands in for the real store, and each scenario sets its flags and error texts before the view
 * is read. Results are flattened to single strings, so success and failure can sit in the same
 * table.
 */
#include "dovek-chat/app/memory/memory_view.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "dovek-chat/app/hosting/host_services.h"
#include "dovek-chat/app/memory/memory_fakes_testing.h"

namespace dovek_chat::app::memory {
namespace {

using testing_memory::FakeStore;

// The rows pair each end of the accepted range with the second just outside it: 253'402'300'799 is
// the last second of year 9999, and one more is refused. The -1 row covers times before the epoch,
// which must land on the previous day.
TEST(MemoryView, Timestamps) {
  const struct {
    int64_t at;
    const char* text;
  } rows[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'700'000'000, "2023-11-14T22:13:20Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-62'167'219'200, "0000-01-01T00:00:00Z"},
      {-62'167'219'201, "invalid timestamp"},
      {253'402'300'799, "9999-12-31T23:59:59Z"},
      {253'402'300'800, "invalid timestamp"},
  };
  for (const auto& r : rows) EXPECT_EQ(format_timestamp(r.at), r.text) << r.at;
}

TEST(MemoryView, ActiveJobLine) {
  // Between them the two calls cover both operations and both scopes, so a swapped word in either
  // position fails.
  EXPECT_EQ(active_job_line({MemoryOperation::Consolidation, MemoryScope::Project, "io", 0}),
            "active consolidation/project io at 1970-01-01T00:00:00Z");
  EXPECT_EQ(active_job_line({MemoryOperation::Extraction, MemoryScope::Global, "model", 60}),
            "active extraction/global model at 1970-01-01T00:01:00Z");
}

// Joins file, text and notes as "file | text | note note". Each note brings its own leading space,
// so a view without notes ends in a bare "|", as the pending-deletion row expects.
std::string shown(const std::expected<ScopeView, velmora_program::CliError>& v) {
  if (!v) return "error: " + v.error().display();
  std::string out = v->curated_file + " | " + v->text + " |";
  for (const auto& n : v->raw_notes) out += " " + n;
  return out;
}

TEST(MemoryView, ScopeViewOfEachKindOfStore) {
  // The raw notes are expected as b.md before a.md: the view keeps the store's order and does not
  // sort them.
  const std::string listed =
      "/s/memories/global/MEMORY.md | # Memory\n | /s/memories/global/raw/b.md "
      "/s/memories/global/raw/a.md";
  struct Row {
    const char* name;
    void (*set)(FakeStore&);
    std::string want;
  };
  const Row rows[] = {
      {"plain", [](FakeStore&) {}, listed},
      {"finishing store", [](FakeStore& s) { s.finishes = true; }, listed},
      {"pending, not finishing", [](FakeStore& s) { s.pending = true; },
       "error: memory deletion is pending for global"},
      {"finish fails", [](FakeStore& s) { s.finishes = true, s.finish_error = "memory deletion was interrupted: x"; },
       "error: memory deletion was interrupted: x"},
      {"no paths", [](FakeStore& s) { s.paths_error = "memory path is unsafe: /s"; },
       "error: memory path is unsafe: /s"},
      {"unreadable curated file", [](FakeStore& s) { s.read_error = "io"; }, "error: io"},
      {"unlistable, pending", [](FakeStore& s) { s.raw_error = "io", s.pending = true; },
       "/s/memories/global/MEMORY.md | Pending deletion could not finish. Retry or reset this scope. |"},
      {"unlistable, not pending", [](FakeStore& s) { s.raw_error = "listing"; }, "error: listing"},
      {"unlistable, question fails", [](FakeStore& s) { s.raw_error = "listing", s.pending_error = "state"; },
       "error: state"},
  };
  // Each row gets a fresh store, so a flag set by one row cannot leak into the next.
  for (const auto& r : rows) {
    FakeStore store;
    r.set(store);
    EXPECT_EQ(shown(scope_view(store, MemoryScope::Global)), r.want) << r.name;
  }
  // A finishing store completes the scope's own deletion first, by its label.
  FakeStore store;
  // No deletion is marked pending here, yet both labels are recorded below, because a finishing
  // store is asked to finish on every view. The project label carries the key, giving
  // "project-k1".
  store.finishes = true;
  ASSERT_TRUE(scope_view(store, MemoryScope::Project));
  ASSERT_TRUE(scope_view(store, MemoryScope::Global));
  EXPECT_EQ(store.finished, (std::vector<std::string>{"project-k1", "global"}));
}

TEST(MemoryView, OverviewWhenMemoryIsOffOrAbsent) {
  namespace hs = dovek_chat::app::hosting::host_services;
  auto text = [](const hs::MemoryAccess& a) {
    auto r = hs::memory_overview(a);
    return r ? std::string("ok") : r.error().display();
  };
  FakeStore store;
  // The first two rows differ in whether a store exists but expect the same refusal, so
  // --no-memory takes precedence over a missing store.
  EXPECT_EQ(text({.allowed = false, .store = &store, .has_project = true}), "memory is disabled by --no-memory");
  EXPECT_EQ(text({.allowed = false, .store = nullptr, .has_project = false}), "memory is disabled by --no-memory");
  EXPECT_EQ(text({.allowed = true, .store = nullptr, .has_project = true}), "memory is disabled for this process");
  // Without a project the overview still succeeds, with its project part left empty.
  auto global_only = hs::memory_overview({.allowed = true, .store = &store, .has_project = false});
  ASSERT_TRUE(global_only);
  EXPECT_FALSE(global_only->project);
  auto both = hs::memory_overview({.allowed = true, .store = &store, .has_project = true});
  ASSERT_TRUE(both);
  ASSERT_TRUE(both->project);
  EXPECT_EQ(both->project->curated_file, "/s/memories/projects/k1/MEMORY.md");
  // A failed read of the curated file must surface as the overview's own error.
  store.read_error = "io";
  EXPECT_EQ(text({.allowed = true, .store = &store, .has_project = true}), "io");
}

}  // namespace
}  // namespace dovek_chat::app::memory
