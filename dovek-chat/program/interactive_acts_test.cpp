// The MCP dialog's actions in a real terminal (tmux), on the scripted stand-in for the daemon.

#include <gtest/gtest.h>

#include <string>

#include "dovek-chat/program/interactive_testing.h"

namespace velmora::cmd::chat {
namespace {

using namespace testing_chat;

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

}  // namespace
}  // namespace velmora::cmd::chat
