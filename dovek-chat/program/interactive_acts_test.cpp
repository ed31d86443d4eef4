// The MCP dialog's actions in a real terminal (tmux), on the scripted stand-in for the daemon.

#include <gtest/gtest.h>

#include <string>

#include "dovek-chat/program/interactive_testing.h"

namespace dovek_chat::program {
namespace {

using namespace dovek_chat::program::testing_chat;

class ChatDialogActions : public ChatInTerminal {};

TEST_F(ChatDialogActions, RefreshingTheMcpServicesReloadsThemOnTheDaemon) {
  start("");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/mcp");
  ASSERT_TRUE(requested("thread_tools_read")) << tmux->screen();
  tmux->keys("r");
  ASSERT_TRUE(requested("thread_mcp_reload")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("Done")) << tmux->screen();
}

// With background updates on, the chat shows what the first check found: the release feed is out
// of reach here, which is the failure notice with the manual install.
TEST_F(ChatDialogActions, TheBackgroundUpdateCheckShowsItsNotice) {
  auto_update = true;
  width = 200;
  start("");
  ASSERT_TRUE(tmux->wait_for("Velmora auto-update failed: ")) << tmux->screen();
  EXPECT_TRUE(tmux->wait_for("velmora-install.sh Then restart Velmora.")) << tmux->screen();
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".velmora" / "update" / "update.lock"));
}

}  // namespace
}  // namespace dovek_chat::program
