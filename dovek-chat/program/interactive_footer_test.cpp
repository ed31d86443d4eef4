// The chat's footer and dialogs in a real terminal against the scripted daemon.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dovek-chat/program/interactive_testing.h"

namespace dovek_chat::program {
namespace {

using namespace dovek_chat::program::testing_chat;

TEST_F(ChatInTerminal, TheFootersSecondRowShowsTheStatusItemsThenTheShells) {
  start("shell sleep 100\nturn\n  text first part\\n\n  hold shells\n  text done\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  // A new chat makes sure the folders of the user's skills and commands exist.
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".velmora" / "skills"));
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".velmora" / "commands"));
  // For the first five seconds the footer points at the agents stage.
  ASSERT_TRUE(tmux->wait_for("\u2190 agents")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("\u2190 agents", /*present=*/false)) << tmux->screen();
  // Idle, the second row holds the secondary status items, below the folder.
  ASSERT_TRUE(tmux->wait_for("/work\n fake-model\n")) << tmux->screen();
  submit("work");
  ASSERT_TRUE(tmux->wait_for("first part")) << tmux->screen();
  // While the turn runs, the session's shells take the row.
  ASSERT_TRUE(tmux->wait_for("1 background shell \u00b7 /ps to view \u00b7 /stop to close")) << tmux->screen();
  daemon->release("shells");
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
}

TEST_F(ChatInTerminal, TheForkDialogAsksItsQuestions) {
  start("fork-worktree /tmp/velmora-forks/w1\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  tmux->keys("/fork");
  ASSERT_TRUE(tmux->wait_for("/fork")) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for(" Where should the forked conversation run? ")) << tmux->screen();
  EXPECT_NE(tmux->screen().find("Create new Git worktree"), std::string::npos) << tmux->screen();
  submit("2");
  ASSERT_TRUE(tmux->wait_for(" Trust new Git worktree? ")) << tmux->screen();
  // The checkout's notice stands above the question.
  const auto screen = tmux->screen();
  const auto notice = screen.find("New checkout: /tmp/velmora-forks/w1");
  ASSERT_NE(notice, std::string::npos) << screen;
  EXPECT_LT(notice, screen.find(" Trust new Git worktree? ")) << screen;
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for(" Where should the forked conversation run? ")) << tmux->screen();
}

}  // namespace
}  // namespace dovek_chat::program
