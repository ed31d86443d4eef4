/*
 * Pins the exact wording and position of the status rows, since the snapshot is filled from them
 * by index. The updater row is tested on plain values, while the branch row and the recorded check
 * use a temporary directory with real git and a real state file.
 */
#include "dovek-chat/program/chat_status.h"

#include <gtest/gtest.h>

#include "dovek-chat/program/host_text.h"
#include "env/environment.h"
#include "testing/temp_home.h"

namespace velmora::cmd::chat_dispatcher {
namespace {

// Covers both settings without a recorded check, then a check by the running version with a latest
// version, and one by an older version without it, where the "latest" part is left out.
TEST(ChatStatus, UpdaterRow) {
  using updater::RecordedCheck;
  EXPECT_EQ(updater_row(true, std::nullopt, "0.1.116"), "enabled (runtime=0.1.116; last check=never)");
  EXPECT_EQ(updater_row(false, std::nullopt, "0.1.116"), "disabled by config (runtime=0.1.116; last check=never)");
  EXPECT_EQ(updater_row(true, RecordedCheck{"0.1.116", "0.1.117", 1700, "up_to_date"}, "0.1.116"),
            "enabled (runtime=0.1.116; last=up_to_date, latest=0.1.117, checked_at=1700)");
  EXPECT_EQ(updater_row(true, RecordedCheck{"0.1.100", std::nullopt, 5, "failed"}, "0.1.116"),
            "enabled (runtime=0.1.116; historical=failed, checked_by=0.1.100, checked_at=5)");
}

TEST(ChatStatus, TheRecordedCheckIsReadBack) {
  dovek_testing::TempDir dir;
  // An empty directory has to read as no recorded check, which the updater row shows as "never".
  EXPECT_FALSE(updater::read_state(dir.path()));
  updater::persist_state(dir.path(), {"0.1.100", "done", "0.1.116", updater::UpdateStatus::Installed});
  auto state = updater::read_state(dir.path());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->current_version, "0.1.100");
  EXPECT_EQ(state->latest_version, "0.1.116");
  // The enum value comes back as lowercase text, the form in which `updater_row` prints it.
  EXPECT_EQ(state->last_status, "installed");
  EXPECT_GT(state->last_checked_at, 0);
}

TEST(ChatStatus, GitBranchAndTheRowsBeforeASession) {
  dovek_testing::TempDir dir;
  auto env = dovek_env::Environment::capture();
  EXPECT_EQ(git_branch_row(dir.path(), env), "not a git repo");
  // The new repository has no commit yet, so "main" shows that the branch name is found without
  // one.
  ASSERT_TRUE(git_output(dir.path(), {"init", "-q", "-b", "main"}, env));
  EXPECT_EQ(git_branch_row(dir.path(), env), "main");

  // With no working directory, rows 5 and 6 must both be "?", even though git works in the
  // temporary directory above.
  PreSessionInputs in{.remote_control = "off",
                      .cwd = std::nullopt,
                      .auto_update_enabled = true,
                      .update_state = std::nullopt,
                      .use_memories = true,
                      .generate_memories = false,
                      .memory_project = std::nullopt};
  auto rows = pre_session_rows(in, env);
  ASSERT_EQ(rows.size(), 21u);
  EXPECT_EQ(rows[0], "not open yet");
  EXPECT_EQ(rows[4], "off");
  EXPECT_EQ(rows[5], "?");
  EXPECT_EQ(rows[6], "?");
  EXPECT_EQ(rows[13], "not open yet");
  // Only the ending is compared because the row also contains the program's own version.
  EXPECT_TRUE(rows[14].ends_with("last check=never)"));
  EXPECT_EQ(rows[15], "on");
  EXPECT_EQ(rows[16], "off");
  // Without a memory store these rows read "disabled" although `use_memories` is on: the switches
  // in rows 15 and 16 are independent of the store.
  for (size_t i = 17; i < 21; ++i) EXPECT_EQ(rows[i], "disabled");

  // With a memory store: whether it has a project, and what is not tracked yet.
  for (bool project : {true, false}) {
    in.memory_project = project;
    rows = pre_session_rows(in, env);
    EXPECT_EQ(rows[17], project ? "available" : "unavailable");
    // Expected for false as well as true, since these rows depend on the store being there, not on
    // its project.
    for (size_t i = 18; i < 21; ++i) EXPECT_EQ(rows[i], "not tracked yet");
  }
}

}  // namespace
}  // namespace velmora::cmd::chat_dispatcher
