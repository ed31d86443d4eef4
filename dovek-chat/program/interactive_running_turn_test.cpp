// The chat's work while a turn runs, in a real terminal against the scripted daemon: a sign-in the
// server asks for mid-turn, commands that run beside the turn, steering with a skill mention, and
// the project facts that arrive after the first screen.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "dovek-auth/fake_issuer_testing.h"
#include "dovek-chat/program/interactive_testing.h"
#include "testing/signed_in.h"

namespace dovek_chat::program {
namespace {

using namespace dovek_chat::program::testing_chat;

TEST_F(ChatInTerminal, TheBannerListsTheInstructionFilesOnceTheyAreFound) {
  work = home.path() / "lighthouse" / "src";
  std::filesystem::create_directories(work);
  std::ofstream(work.parent_path() / "AGENTS.md") << "Run the tests before committing.\n";
  config = "[status_line]\nitems = [\"project-name\"]\n";
  start("");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("[Context]")) << tmux->screen();
  auto screen = tmux->screen();
  const auto banner = screen.find("Velmora Dovek v");
  const auto context = screen.find("[Context]");
  ASSERT_NE(banner, std::string::npos) << screen;
  EXPECT_LT(banner, context) << screen;
  EXPECT_NE(screen.find("AGENTS.md", context), std::string::npos) << screen;
  // The status line names the project after the folder of its instruction file.
  EXPECT_TRUE(tmux->wait_for("\n lighthouse\n")) << tmux->screen();
  // Cleared, the transcript draws the banner again with its context.
  tmux->key("C-l");
  ASSERT_TRUE(tmux->wait_for("Velmora Dovek v")) << tmux->screen();
  EXPECT_TRUE(tmux->wait_for("[Context]")) << tmux->screen();
}

TEST_F(ChatInTerminal, AQuestionDuringATurnIsAnsweredThroughItsOverlay) {
  start(
      "turn\n  text Asking.\\n\n  question r1 Which color should the button be?\n  text Going with it.\\n\n"
      "turn\n  question r2 Which size?\n  text Sized anyway.\\n\n"
      "turn\n  question r3 Which shape?\n  delay 20000\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("style it");
  ASSERT_TRUE(tmux->wait_for("Which color should the button be?")) << tmux->screen();
  // Typed and pasted text go to the question, not to the composer.
  tmux->keys("deep ");
  tmux->run({"set-buffer", "blue"});
  tmux->run({"paste-buffer", "-p"});
  tmux->key("Enter");
  ASSERT_TRUE(requested("user_input_respond r1 q1=")) << dovek_testing::read_file(requests);
  EXPECT_NE(dovek_testing::read_file(requests).find("deep blue"), std::string::npos)
      << dovek_testing::read_file(requests);
  ASSERT_TRUE(tmux->wait_for("Going with it.")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  // Esc declines the next one and its turn goes on.
  submit("resize it");
  ASSERT_TRUE(tmux->wait_for("Which size?")) << tmux->screen();
  tmux->key("Escape");
  ASSERT_TRUE(requested("user_input_respond r2 declined")) << dovek_testing::read_file(requests);
  ASSERT_TRUE(tmux->wait_for("Sized anyway.")) << tmux->screen();
  EXPECT_EQ(dovek_testing::read_file(requests).find("turn_interrupt"), std::string::npos)
      << dovek_testing::read_file(requests);
  EXPECT_EQ(tmux->screen().find("• cancelled"), std::string::npos) << tmux->screen();
  // Ctrl-C declines the third and stops its turn.
  submit("reshape it");
  ASSERT_TRUE(tmux->wait_for("Which shape?")) << tmux->screen();
  tmux->key("C-c");
  ASSERT_TRUE(requested("user_input_respond r3 declined")) << dovek_testing::read_file(requests);
  ASSERT_TRUE(tmux->wait_for("• cancelled")) << tmux->screen();
  EXPECT_TRUE(requested("turn_interrupt"));
}

TEST_F(ChatInTerminal, ASignInTheServerAsksForMidTurnShowsTheDialog) {
  signs_in = true;
  struct Case {
    const char* name;
    int reason;                      // 1: the message may be sent again after the sign-in
    bool sign_in;                    // false: Esc closes the dialog
    const char* closing;             // what the turn ends with
    const char* subject = "user-1";  // the account signed in before; the issuer signs in user-1
  };
  const Case cases[] = {
      {"cancelled", 1, false, "token expired"},
      {"resent", 1, true, "sent again after signing in"},
      {"stopped", 2, true, "You are signed in again. The turn stopped partway; send a message to go on."},
      // The notice goes with the old session's transcript once the chat has moved to the new one.
      {"other account", 1, true, "Started a new session because the account changed", "user-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon.reset();
    tmux.reset();
    dovek_auth::testing_fakes::FakeIssuer issuer;
    // No browser opens here and the device code takes over; one that is never approved waits.
    if (!c.sign_in) issuer.device_pending_polls = 1'000'000;
    config = "[development]\nauth_issuer = \"" + issuer.issuer() + "\"\n";
    requests = home.path() / ("requests-" + std::to_string(&c - cases) + ".txt");
    // Signed in already, in most cases as the account the issuer signs in again.
    auto login = dovek_testing::test_login(issuer.issuer());
    login.subject = c.subject;
    dovek_testing::write_login(home.path() / ".velmora", login);
    start("turn\n  fail " + std::to_string(c.reason) + " token expired\nturn\n  text sent again after signing in\\n\n",
          /*login=*/false);
    ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
    submit("go on");
    ASSERT_TRUE(tmux->wait_for("Sign in again")) << tmux->screen();
    EXPECT_TRUE(tmux->wait_for("Your session expired. Sign in to continue.")) << tmux->screen();
    if (c.sign_in) {
      ASSERT_TRUE(tmux->wait_for("Press Enter to continue")) << tmux->screen();
      tmux->key("Enter");
    } else {
      ASSERT_TRUE(tmux->wait_for("Enter code:")) << tmux->screen();
      tmux->key("Escape");
      ASSERT_TRUE(tmux->wait_for("Use a device code")) << tmux->screen();
      tmux->key("Escape");
    }
    ASSERT_TRUE(tmux->wait_for(c.closing)) << tmux->screen();
    EXPECT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
    const auto log = dovek_testing::read_file(requests);
    const auto first = log.find("turn_start go on");
    ASSERT_NE(first, std::string::npos) << log;
    const bool again = log.find("turn_start go on", first + 1) != std::string::npos;
    EXPECT_EQ(again, std::string_view(c.name) == "resent") << log;
    tmux->key("C-d");
    EXPECT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
  }
}

TEST_F(ChatInTerminal, PsAndStopRunBesideTheTurn) {
  start("shell sleep 100\nturn\n  text first part\\n\n  text still \n  hold beside\n  text streaming\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("work");
  ASSERT_TRUE(tmux->wait_for("first part")) << tmux->screen();
  // The turn counts the session's shells as it goes.
  ASSERT_TRUE(requested("shell_list "));
  submit("/ps");
  ASSERT_TRUE(tmux->wait_for("Background terminals")) << tmux->screen();
  auto screen = tmux->screen();
  // The text streamed so far is committed before the listing.
  const auto streamed = screen.find("still");
  ASSERT_NE(streamed, std::string::npos) << screen;
  EXPECT_LT(streamed, screen.find("Background terminals")) << screen;
  EXPECT_EQ(screen.find("/ps queued"), std::string::npos) << screen;
  submit("/stop");
  ASSERT_TRUE(tmux->wait_for("\u2022 stopped 1 background shell process(es)")) << tmux->screen();
  // The MCP dialog opens to look only.
  submit("/mcp");
  ASSERT_TRUE(tmux->wait_for("No MCP servers configured")) << tmux->screen();
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("No MCP servers configured", /*present=*/false)) << tmux->screen();
  daemon->release("beside");
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  // The notice went into the scrollback while the dialog covered the screen; Esc only closed it.
  const auto history = tmux->run({"capture-pane", "-p", "-S", "-"});
  EXPECT_NE(history.find("MCP inspection only during an active turn; configuration changes are unavailable"),
            std::string::npos)
      << history;
  EXPECT_EQ(history.find("• cancelled"), std::string::npos) << history;
}

TEST_F(ChatInTerminal, RenameAndStatusRunBesideTheTurn) {
  start("saved Old title\nturn\n  text working on it\\n\n  hold beside\n  text done\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("go");
  ASSERT_TRUE(tmux->wait_for("working on it")) << tmux->screen();
  submit("/rename New title");
  ASSERT_TRUE(tmux->wait_for("Session renamed to: New title")) << tmux->screen();
  submit("/status");
  ASSERT_TRUE(tmux->wait_for("Memory last error:")) << tmux->screen();
  daemon->release("beside");
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  const auto history = tmux->run({"capture-pane", "-p", "-S", "-"});
  EXPECT_NE(history.find("  Title: New title"), std::string::npos) << history;
  EXPECT_EQ(history.find("queued until the active turn finishes"), std::string::npos) << history;
  EXPECT_LT(history.find("Session renamed to: New title"), history.find("done")) << history;
}

TEST_F(ChatInTerminal, ASteerMentioningASkillEchoesItMarked) {
  const auto skill = home.path() / ".velmora" / "skills" / "deploy";
  std::filesystem::create_directories(skill);
  std::ofstream(skill / "SKILL.md") << "---\nname: deploy\ndescription: Ships the build\n---\nShip it.\n";
  start("turn\n  rate 10\n  repeat 40 .\n  text \\ndone\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("start");
  ASSERT_TRUE(tmux->wait_for("Working")) << tmux->screen();
  submit("then /deploy it");
  ASSERT_TRUE(requested("turn_steer then /deploy it"));
  ASSERT_TRUE(tmux->wait_for("→ then /deploy it")) << tmux->screen();
  // The mention stands out from the rest of the message.
  const auto styled = tmux->screen(/*escapes=*/true);
  const auto at = styled.find("/deploy");
  ASSERT_NE(at, std::string::npos) << styled;
  EXPECT_EQ(styled.find("then /deploy"), std::string::npos) << styled;
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
}

}  // namespace
}  // namespace dovek_chat::program
