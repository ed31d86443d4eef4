// The memory check reads the status the memory store's own files give: raw notes, state.json and
// the project identity of the working directory.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "config/config.h"
#include "config/paths.h"
#include "dovek-cli/doctor/checks.h"
#include "env/environment.h"
#include "memory/identity.h"
#include "memory/raw_files.h"
#include "memory/raw_testing.h"
#include "memory/state.h"
#include "memory/store.h"
#include "testing/hung_repository.h"
#include "testing/temp_home.h"

namespace velmora::cmd::doctor {
namespace {

namespace fs = std::filesystem;
using dovek_memory::MemoryScope;
using dovek_memory::state::MemoryFailure;
using dovek_memory::state::MemoryState;
using dovek_testing::write_file;

// Gives each test a fresh temporary home with its own memory files. The members depend on one
// another in the order they are declared: paths is built from home, and ctx points at paths and
// env, so home must stay first and ctx after those two.
class DoctorMemory : public ::testing::Test {
 protected:
  dovek_testing::TempHome home;
  dovek_config::paths::Paths paths = *dovek_config::paths::Paths::from_root(home.state_root());
  dovek_env::Environment env{{{"PATH", "/usr/bin:/bin"}}, home.home()};
  Context ctx{.paths = &paths, .env = &env, .cwd = home.home(), .cwd_error = {}};
  dovek_config::Config config;

  // The store the check opens for the working directory.
  dovek_memory::store::MemoryStore store() const {
    // Resolves the identity from the same directory that ctx.cwd names. Otherwise the notes and
    // state written by the helpers would lie under a project the check does not read.
    return dovek_memory::store::MemoryStore(
        paths, dovek_memory::identity::ProjectMemoryIdentity::resolve(home.home()).value(), false);
  }
  std::string project_key() const { return store().scope_key(MemoryScope::Project).value(); }
  // Writes a note straight into the scope's raw directory, under the file name derived from its
  // source. Tests pass a different session for each note so that they count as separate files. The
  // time 1'735'787'045 is 2025-01-02T03:04:05Z, the text that later expectations look for.
  void put_note(MemoryScope scope, const std::string& session,
                const std::vector<std::pair<std::string, std::string>>& items) {
    namespace rt = dovek_memory::raw::raw_testing;
    auto note = rt::note(rt::source(session, 0, 10, 1'735'787'045), scope, items);
    write_file(store().scope_paths(scope)->raw_dir / *dovek_memory::raw_files::raw_note_file_name(note.source),
               *note.to_markdown());
  }
  // Replaces the whole state file, so a test must set all the scopes it needs in one MemoryState
  // before the call.
  void put_state(const MemoryState& s) const { write_file(store().state_file(), *s.to_json()); }
};

// An empty home is a healthy state: the status is Ok, the counts are zero and the consolidation is
// "not yet", which differs from the "unknown" given when notes exist without a state file.
TEST_F(DoctorMemory, NothingRecordedYet) {
  auto got = check_memory(ctx, config, false);
  EXPECT_EQ(got.status, Status::Ok);
  EXPECT_EQ(got.summary,
            "memory use on, generation on; project available, 0 pending, last consolidation not yet, last error none");
  // The whole list is compared, which fixes the order of the lines. Other tests rely on that order
  // when they read details by index: 2 is the project scope, 3 learning, 4 pending and 5 the last
  // consolidation.
  EXPECT_EQ(got.details, (Details{"use_memories: true", "generate_memories: true", "project_scope: " + project_key(),
                                  "learning: 0 ineligible ranges, 0 abstentions, 0 rejected candidates, 0 published "
                                  "task accounts, 0 failed attempts",
                                  "pending_candidates: 0", "last_consolidation: not yet", "last_error_state: none",
                                  "last_error_category: none"}));
  EXPECT_TRUE(project_key().starts_with("project:")) << project_key();
  EXPECT_FALSE(fs::exists(home.state_root() / "memories")) << "a status read creates nothing";

  dovek_config::Config off;
  // The memory section is optional and absent by default, so it must be created before a switch
  // can be set. Just generation is turned off; use keeps its default and still reads "on".
  off.memory.emplace();
  off.memory->generate_memories = false;
  EXPECT_TRUE(check_memory(ctx, off, false).summary.starts_with("memory use on, generation off; ")) << "switches";
}

TEST_F(DoctorMemory, WithoutAWorkingDirectoryOnlyTheGlobalScope) {
  put_note(MemoryScope::Global, "s1", {{"fact", "uses tabs"}});
  MemoryState state;
  // Five different values, so that two counters swapped in the text would be noticed.
  state.scopes["global"].learning = {.ineligible_ranges = 1,
                                     .abstentions = 2,
                                     .rejected_candidates = 3,
                                     .published_accounts = 4,
                                     .failed_attempts = 5};
  state.scopes["global"].last_consolidated_at = 1'735'787'045;
  put_state(state);
  Context c = ctx;
  // The reset is made on a copy of the context, with the same paths and environment. The note and
  // the state belong to the global scope and must still be reported.
  c.cwd.reset();
  auto got = check_memory(c, config, false);
  EXPECT_EQ(got.status, Status::Ok);
  EXPECT_EQ(got.details.at(2), "project_scope: unavailable");
  EXPECT_EQ(got.details.at(3),
            "learning: 1 ineligible ranges, 2 abstentions, 3 rejected candidates, 4 published task accounts, 5 failed "
            "attempts");
  EXPECT_EQ(got.details.at(4), "pending_candidates: 1");
  EXPECT_EQ(got.details.at(5), "last_consolidation: 2025-01-02T03:04:05Z");
  EXPECT_EQ(got.summary,
            "memory use on, generation on; project unavailable, 1 pending, last consolidation 2025-01-02T03:04:05Z, "
            "last error none");
}

// A working directory whose git does not answer (a hook, a repository on a FIFO) has no project:
// the check reads the global scope alone, as without a working directory, and does not wait on git.
TEST_F(DoctorMemory, AWorkingDirectoryWhoseGitDoesNotAnswerHasNoProject) {
  put_note(MemoryScope::Global, "s1", {{"fact", "uses tabs"}});
  dovek_testing::HungRepository hung(home.home() / "hung");
  Context c = ctx;
  c.cwd = hung.dir();
  // The check runs on its own thread so that the test can notice when it hangs. The minute is a
  // generous upper bound, not an expected duration.
  auto checking = std::async(std::launch::async, [&] { return check_memory(c, config, false); });
  const bool answered = checking.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The release must come before the assertion. A future from std::async blocks in its destructor
  // until the task ends, so leaving the test with git still hung would hang the test as well.
  if (!answered) hung.release();
  ASSERT_TRUE(answered) << "the check waited on git";
  auto got = checking.get();
  // The lambda holds c by reference, so c may be changed only after get() has returned.
  c.cwd.reset();
  auto without = check_memory(c, config, false);
  EXPECT_EQ(got.details.at(2), "project_scope: unavailable");
  // Comparing against a run with no directory at all shows that the hung repository leaves no
  // trace in the report.
  EXPECT_EQ(got.details, without.details);
  EXPECT_EQ(got.summary, without.summary);
  EXPECT_EQ(got.status, Status::Ok);
}

TEST_F(DoctorMemory, ALowerBoundPendingCountAndTheLaterConsolidation) {
  // Three notes with a fact in the global scope and 17 without items in the project. The global
  // count of 3 and the project's lower bound of 0 add up to "at least 3": one inexact scope makes
  // the sum inexact.
  for (const char* s : {"g1", "g2", "g3"}) put_note(MemoryScope::Global, s, {{"fact", std::string("fact of ") + s}});
  // More entries than are examined: the project's count of zero is only a lower bound.
  for (int i = 0; i < 17; ++i) put_note(MemoryScope::Project, "p" + std::to_string(i), {});
  MemoryState state;
  // The scopes were consolidated at different times, 1'000 and 1'735'787'045. The report shows the
  // later one, here the project's.
  state.scopes["global"].last_consolidated_at = 1'000;
  state.scopes[project_key()].last_consolidated_at = 1'735'787'045;
  state.scopes[project_key()].learning.abstentions = 7;
  put_state(state);
  auto got = check_memory(ctx, config, false);
  EXPECT_EQ(got.details.at(3),
            "learning: 0 ineligible ranges, 7 abstentions, 0 rejected candidates, 0 published task accounts, 0 failed "
            "attempts")
      << "the project's counters";
  EXPECT_EQ(got.details.at(4), "pending_candidates: at least 3");
  EXPECT_EQ(got.details.at(5), "last_consolidation: 2025-01-02T03:04:05Z");
  EXPECT_NE(got.summary.find("project available, at least 3 pending, "), std::string::npos) << got.summary;
}

// Two failures are stored, in different scopes and of different operations. The one from time 100
// is left out, and the later one, at 1'735'787'045, is reported with its operation, scope and
// category.
TEST_F(DoctorMemory, AnActiveFailureIsAWarning) {
  MemoryState state;
  state.scopes["global"].last_extraction_error = MemoryFailure{"api", 100};
  state.scopes[project_key()].last_consolidation_error = MemoryFailure{"lock_busy", 1'735'787'045};
  put_state(state);
  auto got = check_memory(ctx, config, false);
  EXPECT_EQ(got.status, Status::Warning);
  // An active failure takes five lines at the end of the details, against two when there is none,
  // so the test counts back from the end.
  EXPECT_EQ(std::vector<std::string>(got.details.end() - 5, got.details.end()),
            (Details{"last_error_state: active", "last_error_operation: consolidation", "last_error_scope: project",
                     "last_error_category: lock_busy", "last_error_at: 2025-01-02T03:04:05Z"}));
  ASSERT_EQ(got.issues.size(), 1u);
  EXPECT_EQ(got.issues[0].cause, "memory background work last failed");
  // The same facts on one line: state, operation/scope, category and time. The summary repeats
  // this text after "last error".
  EXPECT_EQ(got.issues[0].measured, "active consolidation/project lock_busy at 2025-01-02T03:04:05Z");
  EXPECT_EQ(got.issues[0].remedy, "inspect ~/.velmora/logs/velmora.log.* for operation metadata");
  EXPECT_TRUE(got.summary.ends_with(", last error active consolidation/project lock_busy at 2025-01-02T03:04:05Z"))
      << got.summary;
}

// Separates two cases: what is merely unknown stays Ok, while a state file that cannot be parsed
// is a warning.
TEST_F(DoctorMemory, WhatCannotBeToldOrRead) {
  // Raw notes without a state file: neither the last consolidation nor the last failure is known.
  put_note(MemoryScope::Global, "s1", {{"fact", "uses tabs"}});
  auto unknown = check_memory(ctx, config, false);
  EXPECT_EQ(unknown.status, Status::Ok);
  // With an unknown failure the state line is the last one. No category line follows it, unlike
  // the "none" case of an empty home.
  EXPECT_EQ(std::vector<std::string>(unknown.details.end() - 2, unknown.details.end()),
            (Details{"last_consolidation: unknown", "last_error_state: unknown"}));
  EXPECT_TRUE(unknown.summary.ends_with("last consolidation unknown, last error unknown")) << unknown.summary;

  // Written directly and not through put_state, which can produce only well-formed JSON.
  write_file(store().state_file(), "{not json");
  auto broken = check_memory(ctx, config, false);
  EXPECT_EQ(broken.status, Status::Warning);
  // The two switches come from the configuration, so they are still reported. The lines that
  // depend on the store are dropped as a whole rather than filled in part.
  EXPECT_EQ(broken.details, (Details{"use_memories: true", "generate_memories: true"}));
  ASSERT_EQ(broken.issues.size(), 1u);
  EXPECT_EQ(broken.issues[0].cause, "memory status could not be read");
  EXPECT_EQ(broken.issues[0].measured, "memory");
  EXPECT_EQ(broken.issues[0].remedy, "inspect ~/.velmora/memories permissions and malformed files");
  // The summary keeps its usual shape, with "unavailable" in place of the values. "project
  // unavailable" therefore also appears when there is a working directory but the store could not
  // be read.
  EXPECT_EQ(broken.summary,
            "memory use on, generation on; project unavailable, pending unavailable, last consolidation unavailable, "
            "last error memory");
}

}  // namespace
}  // namespace velmora::cmd::doctor
