/*
 * Checks the status rows as exact text, since wording and position are all that a reader of them
 * gets. The updater and memory rows are computed from values built in place, while the branch row
 * and the stored update record go through real temporary directories. The branch test runs the git
 * program with the captured environment, so it needs git to be installed.
 */
#include "dovek-chat/app/status/chat_status.h"

#include <gtest/gtest.h>

#include "dovek-chat/app/host_text.h"
#include "env/environment.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::status::chat_status {
namespace {

TEST(ChatStatus, UpdaterRow) {
  using velmora_program::update_run::UpdateState;
  using Status = dovek_updater::state::UpdateStatus;
  // Takes the fields in the order in which the row prints them after the status, and builds the
  // record from them.
  auto recorded = [](std::string by, std::optional<std::string> latest, std::optional<uint64_t> at, Status s) {
    return UpdateState{
        .last_checked_at = at, .current_version = std::move(by), .latest_version = std::move(latest), .last_status = s};
  };
  EXPECT_EQ(updater_row(true, std::nullopt, "0.1.116"), "enabled (runtime=0.1.116; last check=never)");
  EXPECT_EQ(updater_row(false, std::nullopt, "0.1.116"), "disabled by config (runtime=0.1.116; last check=never)");
  EXPECT_EQ(updater_row(true, recorded("0.1.116", "0.1.117", 1700, Status::UpToDate), "0.1.116"),
            "enabled (runtime=0.1.116; last=up_to_date, latest=0.1.117, checked_at=1700)");
  // Recorded by 0.1.100 but read by 0.1.116, so the status is shown as historical together with
  // the version that checked.
  EXPECT_EQ(updater_row(true, recorded("0.1.100", std::nullopt, 5, Status::Failed), "0.1.116"),
            "enabled (runtime=0.1.116; historical=failed, checked_by=0.1.100, checked_at=5)");
  // Absent optional fields leave out their whole part, separator included.
  EXPECT_EQ(updater_row(true, recorded("0.1.116", std::nullopt, std::nullopt, Status::Installed), "0.1.116"),
            "enabled (runtime=0.1.116; last=installed)");
}

// Writes with the updater's function and reads with the program's, so the two must agree on where
// and how the record is stored.
TEST(ChatStatus, TheRecordedCheckIsReadBack) {
  dovek_testing::TempDir dir;
  // A directory without a record gives no state, which is what `updater_row` shows as "last
  // check=never".
  EXPECT_FALSE(velmora_program::update_run::read_state(dir.path()));
  dovek_updater::persist_state(dir.path(),
                               {"0.1.100", "done", "0.1.116", velmora_program::update_run::OutcomeKind::Installed});
  auto state = velmora_program::update_run::read_state(dir.path());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->current_version, "0.1.100");
  EXPECT_EQ(state->latest_version, "0.1.116");
  EXPECT_EQ(velmora_program::update_run::status_name(*state), "installed");
  // The time is not among the values passed in, so the test can only ask that one was recorded.
  EXPECT_GT(state->last_checked_at.value_or(0), 0u);
}

TEST(ChatStatus, GitBranchAndTheRowsBeforeASession) {
  dovek_testing::TempDir dir;
  auto env = dovek_env::Environment::capture();
  // Holds only if the temporary directory does not lie inside a repository, as git also searches
  // the parent directories.
  EXPECT_EQ(git_branch_row(dir.path(), env), "not a git repo");
  // Naming the branch keeps the result independent of git's configured default. Nothing is
  // committed, so "main" has to come from the branch query; there is no HEAD commit to fall back
  // on.
  ASSERT_TRUE(host_text::git_output(dir.path(), {"init", "-q", "-b", "main"}, env));
  EXPECT_EQ(git_branch_row(dir.path(), env), "main");

  PreSessionInputs in{.remote_control = "off",
                      .cwd = std::nullopt,
                      .auto_update_enabled = true,
                      .update_state = std::nullopt,
                      .use_memories = true,
                      .generate_memories = false,
                      .memory_status = std::nullopt};
  // Without a directory both the path and the branch read "?", even though `env` would allow git
  // to run.
  auto rows = pre_session_rows(in, env);
  ASSERT_EQ(rows.size(), 21u);
  EXPECT_EQ(rows[0], "not open yet");
  EXPECT_EQ(rows[4], "off");
  EXPECT_EQ(rows[5], "?");
  EXPECT_EQ(rows[6], "?");
  EXPECT_EQ(rows[13], "not open yet");
  EXPECT_TRUE(rows[14].ends_with("last check=never)"));
  EXPECT_EQ(rows[15], "on");
  EXPECT_EQ(rows[16], "off");
  // Rows 17 to 20 are the four memory details, which stay "disabled" although row 15 shows
  // memories in use: they depend on the store, not on the settings.
  for (size_t i = 17; i < 21; ++i) EXPECT_EQ(rows[i], "disabled");

  // With a memory store, the four detail rows come from its status.
  in.memory_status = memory::StoreStatus{.has_project = true};
  in.memory_queued = 2;
  rows = pre_session_rows(in, env);
  // Only `has_project` is set, so "not yet" and "none" also show that consolidation and failure
  // count as known by default.
  EXPECT_EQ(std::vector<std::string>(rows.begin() + 17, rows.end()),
            (std::vector<std::string>{"available", "2 queued, 0 candidates", "not yet", "none"}));
}

TEST(ChatStatus, MemoryRowsOfTheStoreStatus) {
  using memory::StoreStatus;
  // 1,700,000,000 seconds after the epoch is 2023-11-14T22:13:20Z, the time expected in the
  // failure row below.
  const memory::ActiveFailure failure{memory::MemoryOperation::Extraction, memory::MemoryScope::Project, "api",
                                      1'700'000'000};
  struct Row {
    const char* name;
    uint64_t queued;
    std::expected<StoreStatus, std::string> status;
    std::array<std::string, 4> rows;
  };
  // The times mark the edges. A consolidation at 0 is a real time and prints as
  // 1970-01-01T00:00:00Z, not as "not yet". 253,402,300,800 is the first second of the year 10000,
  // one past what a four-digit year can show, and reads "invalid timestamp".
  const Row rows[] = {
      {"nothing yet",
       0,
       StoreStatus{.has_project = false},
       {"unavailable", "0 queued, 0 candidates", "not yet", "none"}},
      {"pending, consolidated and failed",
       1,
       StoreStatus{.has_project = true,
                   .pending_candidates = 7,
                   .pending_lower_bound = false,
                   .consolidation_known = true,
                   .last_consolidated_at = 0,
                   .failure_known = true,
                   .active_failure = failure},
       {"available", "1 queued, 7 candidates", "1970-01-01T00:00:00Z",
        "active extraction/project api at 2023-11-14T22:13:20Z; run velmora doctor"}},
      {"a lower bound",
       0,
       StoreStatus{.pending_candidates = 16, .pending_lower_bound = true},
       {"unavailable", "0 queued, at least 16 candidates", "not yet", "none"}},
      {"not known",
       0,
       StoreStatus{.has_project = true, .consolidation_known = false, .failure_known = false},
       {"available", "0 queued, 0 candidates", "unknown", "unknown"}},
      {"not known wins over what is there",
       0,
       StoreStatus{
           .consolidation_known = false, .last_consolidated_at = 5, .failure_known = false, .active_failure = failure},
       {"unavailable", "0 queued, 0 candidates", "unknown", "unknown"}},
      {"a time beyond the calendar",
       0,
       StoreStatus{.last_consolidated_at = 253'402'300'800},
       {"unavailable", "0 queued, 0 candidates", "invalid timestamp", "none"}},
      {"unreadable",
       3,
       std::unexpected(std::string("raw memory note is malformed: x")),
       {"unavailable", "3 queued, candidates unavailable", "unavailable", "status unavailable (memory)"}},
  };
  for (const auto& r : rows) EXPECT_EQ(memory_rows(r.queued, r.status), r.rows) << r.name;
}

}  // namespace
}  // namespace dovek_chat::app::status::chat_status
