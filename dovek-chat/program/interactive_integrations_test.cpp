// The chat's hosts around the conversation in a real terminal (tmux), on a scripted stand-in for
// the Dovek daemon: the agents stage, the status-line picker, remote control, integrations, voice
// and the account commands.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dovek-auth/fake_issuer_testing.h"
#include "dovek-chat/program/interactive_testing.h"
#include "testing/signed_in.h"

namespace velmora::cmd::chat {
namespace {

using namespace testing_chat;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(ChatInTerminal, AgentsShowsTheDaemonsSessionsAndEscReturns) {
  start("listed s-older Fix the parser\nlisted s-newer Write the release notes\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/agents");
  ASSERT_TRUE(tmux->wait_for("Write the release notes")) << tmux->screen();
  auto screen = tmux->screen();
  EXPECT_NE(screen.find("Fix the parser"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Dovek anything"), std::string::npos) << "the stage covers the screen\n" << screen;
  EXPECT_TRUE(requested("session_list"));
  // The grouping changes and is saved.
  tmux->keys("g");
  ASSERT_TRUE(tmux->wait_for("Group: Status")) << tmux->screen();
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("Fix the parser"), std::string::npos) << tmux->screen();
  EXPECT_NE(read_file(home.path() / ".velmora" / "config.toml").find("agents_stage_manager_group = \"status\""),
            std::string::npos);
}

TEST_F(ChatInTerminal, ChoosingASessionInTheStageOpensIt) {
  save_session(home.path() / ".velmora", "s-older", work);
  start("listed s-older Fix the parser\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/agents");
  ASSERT_TRUE(tmux->wait_for("Fix the parser")) << tmux->screen();
  tmux->key("Enter");
  // The daemon opens it, and the chat switches to it with a fresh screen.
  ASSERT_TRUE(requested("thread_resume s-older")) << dovek_testing::read_file(requests);
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("Fix the parser"), std::string::npos) << tmux->screen();
}

TEST_F(ChatInTerminal, TheStageOpensDuringATurnWhichGoesOnToItsEnd) {
  start("listed s-old Old work\nturn\n  rate 20\n  repeat 40 x\n  text \\nall done\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("go");
  ASSERT_TRUE(tmux->wait_for("esc to interrupt")) << tmux->screen();
  // Left on an empty composer opens the stage.
  tmux->key("Left");
  ASSERT_TRUE(tmux->wait_for("Old work")) << tmux->screen();
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("all done")) << tmux->screen();
  EXPECT_TRUE(tmux->wait_for("Worked for")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("Old work"), std::string::npos) << tmux->screen();
}

TEST_F(ChatInTerminal, VoiceSaysItIsNotInstalled) {
  start("");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/voice");
  ASSERT_TRUE(tmux->wait_for("Voice is not installed with this copy of velmora.")) << tmux->screen();
  submit("/voice stop");
  EXPECT_TRUE(tmux->wait_for("Voice is off. `/voice` turns it on.")) << tmux->screen();
}

TEST_F(ChatInTerminal, LogoutThenLoginByDeviceCode) {
  dovek_auth::testing_fakes::FakeIssuer issuer;
  config = "[development]\nauth_issuer = \"" + issuer.issuer() + "\"\n";
  start("");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/logout");
  ASSERT_TRUE(tmux->wait_for("Press Enter to sign in again.")) << tmux->screen();
  EXPECT_NE(tmux->screen().find("Your local credential has been removed."), std::string::npos) << tmux->screen();
  EXPECT_FALSE(std::filesystem::exists(dovek_testing::auth_file(home.path() / ".velmora")));
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/login");
  ASSERT_TRUE(tmux->wait_for("Authenticate this terminal with your Velmora account.")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("Use a device code")) << tmux->screen();
  tmux->key("Down");
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Press Enter to continue")) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  // The login written at the start was another account's: the chat moves to a new session.
  EXPECT_TRUE(tmux->wait_for("Signed in as user@example.com. Started a new session because the account changed"))
      << tmux->screen();
  auto saved = read_file(dovek_testing::auth_file(home.path() / ".velmora"));
  EXPECT_NE(saved.find("access-device"), std::string::npos) << saved;
}

TEST_F(ChatInTerminal, StatusLinePickerSavesAFieldAndTheFooterShowsIt) {
  config = "[status_line]\nitems = [\"model\"]\nsecondary_items = []\n";
  start("");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/statusline");
  ASSERT_TRUE(tmux->wait_for("type to filter fields")) << tmux->screen();
  // The filter leaves model-with-reasoning, reasoning and project-name; the first goes on row 1.
  tmux->keys("reason");
  ASSERT_TRUE(tmux->wait_for("/ reason")) << tmux->screen();
  tmux->keys(" ");
  ASSERT_TRUE(tmux->wait_for("On row 1")) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Status line saved")) << tmux->screen();
  // The footer's one row now has the model twice: alone, and with its reasoning level (which
  // the server's default leaves out).
  EXPECT_TRUE(tmux->wait_for(" fake-model \u00b7 fake-model\n")) << tmux->screen();
  const auto saved = read_file(home.path() / ".velmora" / "config.toml");
  EXPECT_NE(saved.find("items = [\n    \"model\",\n    \"model-with-reasoning\",\n]"), std::string::npos) << saved;
}

TEST_F(ChatInTerminal, RemoteShowsItsDialog) {
  start("");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  // /ps answers once the session is open on the daemon.
  submit("/ps");
  ASSERT_TRUE(tmux->wait_for("no terminals running")) << tmux->screen();
  submit("/remote");
  ASSERT_TRUE(tmux->wait_for("\u250c Remote control")) << tmux->screen();
  auto screen = tmux->screen();
  EXPECT_NE(screen.find("This session runs on the Dovek daemon."), std::string::npos) << screen;
  EXPECT_NE(screen.find("Tab to toggle"), std::string::npos) << screen;
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("Tab to toggle"), std::string::npos) << tmux->screen();
  submit("/remote sideways");
  ASSERT_TRUE(tmux->wait_for("Usage: /remote [on|off|status]")) << tmux->screen();
}

TEST_F(ChatInTerminal, PluginsShowsWhyTheServiceCannotBeReached) {
  config = "[integrations]\nconnections_url = \"http://127.0.0.1:1\"\n";
  start("");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/plugins");
  ASSERT_TRUE(tmux->wait_for("Account connections")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("could not connect to the plugin service")) << tmux->screen();
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("Account connections"), std::string::npos) << tmux->screen();
}

}  // namespace
}  // namespace velmora::cmd::chat
