// The chat's hosts around the conversation in a real terminal (tmux), on a scripted stand-in for
// the Dovek daemon: the agents stage, the status-line picker, remote control, integrations, voice
// and the account commands.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dovek-auth/fake_issuer_testing.h"
#include "dovek-cli/cmd/chat/interactive_testing.h"

namespace velmora::cmd::chat {
namespace {

using namespace testing_chat;

// Reads the whole file through its stream buffer. A file that cannot be opened gives an empty
// string, so the searches below then fail on a missing text instead of on an exception.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The script holds two saved sessions and no turn, so both titles on the stage can only come from
// the daemon's list.
TEST_F(ChatInTerminal, AgentsShowsTheDaemonsSessionsAndEscReturns) {
  start("saved-session s-older Fix the parser\nsaved-session s-newer Write the release notes\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  tmux->keys("/agents");
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Write the release notes")) << tmux->screen();
  // One capture serves both checks: the older session must be listed in the same frame in which
  // the composer's prompt is hidden.
  auto screen = tmux->screen();
  EXPECT_NE(screen.find("Fix the parser"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Dovek anything"), std::string::npos) << "the stage covers the screen\n" << screen;
  EXPECT_TRUE(requested("session_list"));
  // The grouping changes and is saved.
  tmux->keys("g");
  ASSERT_TRUE(tmux->wait_for("Group: Status")) << tmux->screen();
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  // The prompt's return alone would not show that the stage was cleared, so a session title must
  // be gone as well.
  EXPECT_EQ(tmux->screen().find("Fix the parser"), std::string::npos) << tmux->screen();
  // The screen names the grouping `Status`, while the file keeps the lower-case word `status`.
  EXPECT_NE(read_file(home.path() / ".velmora" / "config.toml").find("agents_stage_manager_group = \"status\""),
            std::string::npos);
}

TEST_F(ChatInTerminal, VoiceSaysItIsNotInstalled) {
  start("");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  tmux->keys("/voice");
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Voice is not installed with this copy of velmora.")) << tmux->screen();
  tmux->keys("/voice stop");
  tmux->key("Enter");
  EXPECT_TRUE(tmux->wait_for("Voice is off. `/voice` turns it on.")) << tmux->screen();
}

// The issuer's address exists only once the fake is constructed, so `config` is filled from it
// before `start` launches the chat.
TEST_F(ChatInTerminal, LogoutThenLoginByDeviceCode) {
  dovek_auth::testing_fakes::FakeIssuer issuer;
  config = "[development]\nauth_issuer = \"" + issuer.issuer() + "\"\n";
  start("");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  tmux->keys("/logout");
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Press Enter to sign in again.")) << tmux->screen();
  EXPECT_NE(tmux->screen().find("Your local credential has been removed."), std::string::npos) << tmux->screen();
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".velmora" / "auth.json"));
  // Escape turns down the sign-in offered after the logout, so `/login` is exercised from the
  // composer on its own.
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  tmux->keys("/login");
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Authenticate this terminal with your Velmora account.")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("Use a device code")) << tmux->screen();
  // The device code is not the entry selected at first; one Down reaches it before Enter chooses
  // it.
  tmux->key("Down");
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Press Enter to continue")) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  // The login written at the start was another account's: the chat moves to a new session.
  EXPECT_TRUE(tmux->wait_for("Signed in as user@example.com. Started a new session because the account changed"))
      << tmux->screen();
  // The token in the file must be the one from the device code sign-in, which shows that the new
  // login reached the disk and not only the screen.
  auto saved = read_file(home.path() / ".velmora" / "auth.json");
  EXPECT_NE(saved.find("access-device"), std::string::npos) << saved;
}

}  // namespace
}  // namespace velmora::cmd::chat
