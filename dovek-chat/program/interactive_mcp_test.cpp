// The MCP dialog's server actions in a real terminal (tmux), on the scripted stand-in for the
// daemon: config.toml switches, a device sign-in against a loopback issuer, the account page.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "dovek-auth/fake_issuer_testing.h"
#include "dovek-chat/program/interactive_testing.h"
#include "testing/temp_home.h"

namespace dovek_chat::program {
namespace {

using namespace dovek_chat::program::testing_chat;

class ChatMcpActions : public ChatInTerminal {
 protected:
  std::string config_toml() { return dovek_testing::read_file(home.path() / ".velmora" / "config.toml"); }
};

TEST_F(ChatMcpActions, DisablingAServerWritesTheConfigurationAndReloads) {
  config = "[mcp.servers.docs]\ncommand = \"docs-server\"\n";
  start("mcp-server stdio docs\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/mcp");
  // The name is padded to a fixed column, so these spaces must match exactly; the longer name
  // "notes" below has one space fewer before its state.
  ASSERT_TRUE(tmux->wait_for("docs               ready")) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Reconnect")) << tmux->screen();
  // Reconnect is the highlighted action when the details open, so one Down reaches the switch that
  // disables the server.
  tmux->key("Down");
  tmux->key("Enter");
  ASSERT_TRUE(requested("thread_mcp_reload")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("Done")) << tmux->screen();
  // The file is read once, without retrying, so this has to come after "Done" is on screen.
  EXPECT_NE(config_toml().find("enabled = false"), std::string::npos) << config_toml();
  // Esc on the result goes back to the server's details.
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("up/down actions | enter select | esc back")) << tmux->screen();
  // "docs-server" is the configured command, not the server's name, so finding it tells the
  // details from the list.
  EXPECT_NE(tmux->screen().find("docs-server"), std::string::npos) << tmux->screen();
}

TEST_F(ChatMcpActions, EscDuringAReconnectDoesNothing) {
  config = "[mcp.servers.docs]\ncommand = \"docs-server\"\n";
  // The 1500 ms delay holds the reload open long enough for Esc to arrive while it is still
  // running.
  start("mcp-server stdio docs\nmcp-reload-delay 1500\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/mcp");
  ASSERT_TRUE(tmux->wait_for("docs               ready")) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Reconnect")) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Reconnecting docs...")) << tmux->screen();
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("Done")) << tmux->screen();
  EXPECT_NE(tmux->screen().find("Reconnecting"), std::string::npos) << tmux->screen();
}

TEST_F(ChatMcpActions, CtrlCWhileSigningInClosesTheDialog) {
  dovek_auth::testing_fakes::FakeIssuer issuer;
  // 1 << 30 is 1,073,741,824 pending answers, so the sign-in is still waiting when Ctrl-C is
  // pressed.
  issuer.device_pending_polls = 1 << 30;
  config = "[development]\nauth_issuer = \"" + issuer.issuer() +
           "\"\n\n[mcp.servers.notes]\ntransport = \"streamable_http\"\nurl = \"https://notes.example.test/mcp\"\n"
           "oauth_audience = \"notes-api\"\noauth_client = \"velmora-dovek\"\noauth_scopes = [\"read\", "
           "\"offline_access\"]\n";
  // A remote shell signs in with a device code, without a browser.
  extra_env = {{"SSH_TTY", "/dev/pts/9"}};
  start("mcp-server oauth notes\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/mcp");
  ASSERT_TRUE(tmux->wait_for("notes              login required")) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Authenticate")) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("and enter code:")) << tmux->screen();
  auto screen = tmux->screen();
  EXPECT_NE(screen.find("ABCD-EFGH"), std::string::npos) << screen;
  EXPECT_NE(screen.find("working | esc cancel"), std::string::npos) << screen;
  tmux->key("C-c");
  ASSERT_TRUE(tmux->wait_for("Manage MCP servers", /*present=*/false)) << tmux->screen();
  EXPECT_NE(tmux->screen().find("Dovek anything"), std::string::npos) << tmux->screen();
}

TEST_F(ChatMcpActions, ManagingAnAccountConnectionShowsAndOpensThePage) {
  config = "[integrations]\nconnections_url = \"http://127.0.0.1:1/connections\"\n";
  const auto bin = home.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto opened = home.path() / "opened.txt";
  {
    // The inner block closes the stream, so the whole script is on disk before the chat can run
    // it.
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\necho \"$1\" > " << opened.string() << "\n";
  }
  // A file made by ofstream has no execute permission, and without it the script could not be
  // launched by name.
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  path_prefix = bin.string() + ":";
  start("mcp-server connection notion\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/plugins");
  ASSERT_TRUE(tmux->wait_for("Account connections")) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Plugin connections")) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Connect account")) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Open http://127.0.0.1:1/connections")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("enter or esc back")) << tmux->screen();
  EXPECT_NE(tmux->screen().find("Sign in with the same Velmora account."), std::string::npos) << tmux->screen();
  // The opener is a separate process that may write after the page is drawn, so the file is polled
  // rather than read once.
  ASSERT_TRUE(Tmux::wait_for_file(opened, "http://127.0.0.1:1/connections"));
}

}  // namespace
}  // namespace dovek_chat::program
