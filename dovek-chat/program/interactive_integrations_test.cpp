// The chat's hosts around the conversation in a real terminal (tmux), on a scripted stand-in for
// the Dovek daemon: the agents stage, the status-line picker, remote control, integrations, voice
// and the account commands.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "dovek-auth/fake_issuer_testing.h"
#include "dovek-chat/program/interactive_testing.h"
#include "testing/fake_voice_service.h"
#include "testing/signed_in.h"
#include "testing/wait_until.h"

namespace dovek_chat::program {
namespace {

using namespace dovek_chat::program::testing_chat;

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

// The chat's voice calls reach a loopback voice service and the scripted audio helper.
class VoiceInTerminal : public ChatInTerminal {
 protected:
  void start_with(const std::string& helper_script, std::string daemon_script = "") {
    std::ofstream(home.path() / "helper-script") << helper_script;
    config = "[development]\nvoice_api_url = \"" + service.base_url() + "\"\n";
    extra_env = {{"VELMORA_TEST_VOICE_HELPER", FAKE_VOICE_HELPER},
                 {"VELMORA_FAKE_VOICE_HELPER_SCRIPT", (home.path() / "helper-script").string()}};
    start(daemon_script);
  }
  // What the service received, in order: texts, "close", "gone".
  std::vector<std::string> received() {
    std::lock_guard lock(mu);
    return got;
  }
  // The script that keeps what the chat sends until the connection ends.
  void keep(dovek_testing::FakeVoiceService::Conn& c) {
    using K = dovek_testing::FakeVoiceService::Message::Kind;
    for (;;) {
      auto m = c.next(std::chrono::seconds(60));
      std::lock_guard lock(mu);
      got.push_back(m.kind == K::Text ? m.data : m.kind == K::Close ? "close" : "gone");
      if (m.kind != K::Text) return;
    }
  }
  bool received_text(std::string_view part) {
    return dovek_testing::wait_until(
        [&] {
          for (const auto& r : received())
            if (r.find(part) != std::string::npos) return true;
          return false;
        },
        std::chrono::seconds(20));
  }
  // The service goes first: its connections' scripts write into these until it has joined them.
  std::mutex mu;
  std::vector<std::string> got;
  dovek_testing::FakeVoiceService service;
};

TEST_F(VoiceInTerminal, ACallShowsItsMetersAndTranscriptsAndHangsUp) {
  service.on_connection([&](dovek_testing::FakeVoiceService::Conn& c) {
    c.send_text(R"({"type":"session.ready","rate":24000,"voice":"felt"})");
    c.send_text(R"({"type":"transcript.user.done","text":"what is the plan"})");
    c.send_text(R"({"type":"transcript.agent.done","text":"ship it today"})");
    keep(c);
  });
  start_with("wait 1\nready\nlevels 30000 20000 1\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/voice");
  ASSERT_TRUE(tmux->wait_for("speaking")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("what is the plan")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("ship it today")) << tmux->screen();
  EXPECT_NE(tmux->screen().find("mic "), std::string::npos) << tmux->screen();
  // Typing while the assistant speaks interrupts it once. The call's end overtakes commands still
  // queued, so the interrupt is seen out before the command is sent.
  tmux->keys("/voice");
  ASSERT_TRUE(received_text(R"({"type":"interrupt"})")) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Voice is off.")) << tmux->screen();
  service.wait_idle();
  EXPECT_EQ(received(), (std::vector<std::string>{R"({"type":"interrupt"})", R"({"type":"end"})", "close"}));
}

TEST_F(VoiceInTerminal, TheServiceClosingMidCallShowsWhy) {
  service.on_connection([&](dovek_testing::FakeVoiceService::Conn& c) {
    c.send_text(R"({"type":"session.ready","rate":24000,"voice":"felt"})");
    (void)c.next(std::chrono::milliseconds(500));
    c.send_close();
    keep(c);
  });
  start_with("wait 1\nready\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/voice");
  ASSERT_TRUE(tmux->wait_for("Voice ended: the connection was lost.")) << tmux->screen();
  service.wait_idle();
  EXPECT_EQ(received(), (std::vector<std::string>{"close"}));
}

TEST_F(VoiceInTerminal, ATaskTheServiceAsksForRunsAndItsOutcomeGoesBack) {
  service.on_connection([&](dovek_testing::FakeVoiceService::Conn& c) {
    c.send_text(R"({"type":"session.ready","rate":24000,"voice":"felt"})");
    c.send_text(R"({"type":"task.requested","task_id":"t1","request":"fix the build"})");
    keep(c);
  });
  start_with("", "turn\n  text \\nfixed the build\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/voice");
  ASSERT_TRUE(tmux->wait_for("fixed the build")) << tmux->screen();
  ASSERT_TRUE(received_text(R"("task_id":"t1")")) << tmux->screen();
  const auto all = received();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(all.front().starts_with(R"({"type":"task.result",)")) << all.front();
}

TEST_F(VoiceInTerminal, WithoutItsHelperVoiceIsNotInstalled) {
  service.on_connection([&](dovek_testing::FakeVoiceService::Conn& c) { keep(c); });
  config = "[development]\nvoice_api_url = \"" + service.base_url() + "\"\n";
  extra_env = {{"VELMORA_TEST_VOICE_HELPER", (home.path() / "no-such-helper").string()}};
  start("");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/voice");
  ASSERT_TRUE(tmux->wait_for("Voice is not installed with this copy of velmora.")) << tmux->screen();
  submit("/voice stop");
  EXPECT_TRUE(tmux->wait_for("Voice is off. `/voice` turns it on.")) << tmux->screen();
  service.wait_idle();
  // The socket was opened first and closed without a goodbye.
  EXPECT_EQ(received(), (std::vector<std::string>{"gone"}));
}

TEST_F(ChatInTerminal, LogoutThenLoginByDeviceCode) {
  signs_in = true;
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
  // No browser opens here: the device code takes over by itself.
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
}  // namespace dovek_chat::program
