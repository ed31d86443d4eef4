// The interactive chat in a real terminal (tmux), on a scripted stand-in for the Dovek daemon.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dovek-auth/fake_issuer_testing.h"
#include "dovek-chat/program/interactive_testing.h"
#include "dovek-tui/tmux_testing.h"
#include "formats/json_value.h"
#include "fs/unix_socket.h"
#include "session-store/format/line.h"
#include "session-store/root_agents.h"
#include "testing/fake_daemon.h"
#include "testing/fake_gateway.h"
#include "testing/frame_client.h"
#include "testing/gate.h"
#include "testing/images.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_chat::program {
namespace {

using namespace dovek_chat::program::testing_chat;
namespace fd = dovek_testing::fake_daemon;
using dovek_tui::testing_tmux::Tmux;

TEST_F(ChatInTerminal, PromptStreamsToItsClosingLine) {
  start("turn\n  text Hello\n  text \\x20from the daemon.\\n\n  text Second line.\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("hello there");
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  auto screen = tmux->screen();
  EXPECT_NE(screen.find("→ hello there"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Hello from the daemon."), std::string::npos) << screen;
  EXPECT_NE(screen.find("Second line."), std::string::npos) << screen;
  EXPECT_TRUE(requested("turn_start hello there"));
  // Ctrl+D on the empty composer leaves the chat.
  tmux->key("C-d");
  EXPECT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
}

TEST_F(ChatInTerminal, EscapeSequencesInTheAnswerTakeNoColumnsLiveOrFinished) {
  width = 100;
  // A clipboard write, a screen clear, a hyperlink and a window title, then the visible end.
  start(
      "turn\n"
      "  text A reply with hidden sequences\\x20\\x1b]52;c;SGVsbG8gd29ybGQgZnJvbSB0aGUgY2xpcGJvYXJk\\x07\\x1b[2J\n"
      "  text \\x1b]8;;https://example.com/a/rather/long/path/to/the/page\\x07link\\x1b]8;;\\x07\\x20\n"
      "  text \\x1b]0;a window title\\x07visible-marker-end\n"
      "  hold live\n"
      "  text \\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("hide");
  const std::string shown = "A reply with hidden sequences link visible-marker-end";
  auto hidden = [](const std::string& screen) {
    for (const char* payload : {"52;c", "SGVs", "example.com", "window title", "[2J"})
      if (screen.find(payload) != std::string::npos) return false;
    return true;
  };
  // Live, the line is still streaming; finished, it is committed: the same text on one row.
  ASSERT_TRUE(tmux->wait_for("visible-marker-end")) << tmux->screen();
  auto live = tmux->screen();
  EXPECT_NE(live.find(shown), std::string::npos) << live;
  EXPECT_TRUE(hidden(live)) << live;
  daemon->release("live");
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  auto finished = tmux->screen();
  EXPECT_NE(finished.find(" " + shown + "\n"), std::string::npos) << finished;
  EXPECT_TRUE(hidden(finished)) << finished;
}

TEST_F(ChatInTerminal, AToolCallShowsItsActivityThenItsCell) {
  start(
      "turn\n"
      "  tool c1 shell {\"command\":\"ls -l\"}\n"
      "  tool-output c1 parser.cpp\n"
      "  hold running\n"
      "  tool-end c1 ok parser.cpp\\nlexer.cpp\\n\n"
      "  text Listed.\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("list it");
  // While it runs the live area shows the call and its last output line.
  ASSERT_TRUE(tmux->wait_for("Running ls -l")) << tmux->screen();
  EXPECT_NE(tmux->screen().find("parser.cpp"), std::string::npos) << tmux->screen();
  daemon->release("running");
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  auto screen = tmux->screen();
  EXPECT_EQ(screen.find("Running ls -l"), std::string::npos) << screen;
  const auto cell = screen.find("• Ran ls -l");
  ASSERT_NE(cell, std::string::npos) << screen;
  const auto output = screen.find("lexer.cpp", cell);
  ASSERT_NE(output, std::string::npos) << screen;
  EXPECT_LT(output, screen.find("Listed."));
}

TEST_F(ChatInTerminal, SlashAndMentionPopupsFollowTheTyping) {
  std::filesystem::create_directories(work / "docs");
  std::filesystem::create_directories(work / "src");
  std::ofstream(work / "docs" / "readme.md") << "read me\n";
  std::ofstream(work / "src" / "main.cpp") << "int main() {}\n";
  start("turn\n  text seen\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  tmux->keys("/m");
  ASSERT_TRUE(tmux->wait_for("/megareview")) << tmux->screen();
  EXPECT_NE(tmux->screen().find("/mcp"), std::string::npos) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("/diff"), std::string::npos) << tmux->screen();
  tmux->keys("e");
  ASSERT_TRUE(tmux->wait_for("/mcp", /*present=*/false)) << tmux->screen();
  // Esc keeps the popup closed while the token is edited; a bare "/" opens it again.
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("/memory", /*present=*/false)) << tmux->screen();
  tmux->keys("m");
  ASSERT_TRUE(tmux->wait_for("/mem")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("/memory"), std::string::npos) << tmux->screen();
  tmux->key("C-u");
  tmux->keys("/");
  ASSERT_TRUE(tmux->wait_for("/model")) << tmux->screen();
  tmux->key("C-u");
  // The "@" popup lists the workspace; Tab writes the chosen path with a blank after it.
  tmux->keys("see @rdme");
  ASSERT_TRUE(tmux->wait_for("docs/readme.md")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("src/main.cpp"), std::string::npos) << tmux->screen();
  tmux->key("Tab");
  tmux->keys("now");
  ASSERT_TRUE(tmux->wait_for("see @docs/readme.md now")) << tmux->screen();
  tmux->key("Enter");
  EXPECT_TRUE(requested("turn_start see @docs/readme.md now")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  // Enter on a command row runs it.
  tmux->keys("/qui");
  ASSERT_TRUE(tmux->wait_for("/quit")) << tmux->screen();
  tmux->key("Enter");
  EXPECT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
}

TEST_F(ChatInTerminal, PsListsAndStopEndsTheBackgroundShells) {
  start("shell sleep 100\nshell-output waiting\nshell tail -f log\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/ps");
  ASSERT_TRUE(tmux->wait_for("Background terminals")) << tmux->screen();
  auto screen = tmux->screen();
  EXPECT_NE(screen.find("  \u2022 1  sleep 100\n      waiting\n  \u2022 2  tail -f log"), std::string::npos) << screen;
  EXPECT_TRUE(requested("shell_list "));
  submit("/stop");
  ASSERT_TRUE(tmux->wait_for("\u2022 stopped 2 background shell process(es)")) << tmux->screen();
  EXPECT_TRUE(requested("shell_stop "));
  submit("/ps");
  ASSERT_TRUE(tmux->wait_for("no terminals running")) << tmux->screen();
  submit("/stop");
  EXPECT_TRUE(tmux->wait_for("\u2022 no background shell processes")) << tmux->screen();
}

TEST_F(ChatInTerminal, DiffShowsTheWorkingTreeChangesFullScreen) {
  std::filesystem::create_directories(work);
  const std::string repo =
      "cd '" + work.string() +
      "' && export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 && git init -q -b main && "
      "printf 'one\\ntwo\\n' > a.txt && git add a.txt && "
      "git -c user.name=t -c user.email=t@example.com commit -q -m first && printf 'one\\nTWO\\n' > a.txt";
  ASSERT_EQ(std::system(repo.c_str()), 0);
  start("");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/diff");
  ASSERT_TRUE(tmux->wait_for("+TWO")) << tmux->screen();
  auto screen = tmux->screen();
  EXPECT_NE(screen.find("-two"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Dovek anything"), std::string::npos) << "the view covers the screen\n" << screen;
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("+TWO"), std::string::npos) << tmux->screen();
}

TEST_F(ChatInTerminal, StatusLineShowsTheBranchAndThePullRequest) {
  std::filesystem::create_directories(work);
  const std::string repo =
      "cd '" + work.string() +
      "' && export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 && git init -q -b feature/lights && "
      "echo one > a.txt && git add a.txt && git -c user.name=t -c user.email=t@example.com commit -q -m first";
  ASSERT_EQ(std::system(repo.c_str()), 0);
  // A stand-in for gh that reports pull request 42 for any branch.
  const auto bin = home.path() / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "gh")
      << "#!/bin/sh\necho '{\"number\":42,\"state\":\"OPEN\",\"url\":\"https://example.com/pr/42\"}'\n";
  std::filesystem::permissions(bin / "gh", std::filesystem::perms::owner_all);
  config = "[status_line]\nitems = [\"git-branch\", \"pull-request\"]\nsecondary_items = [\"project-name\"]\n";
  path_prefix = bin.string() + ":";
  start("turn\n  text done\\n\n");
  ASSERT_TRUE(tmux->wait_for("feature/lights")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("#42")) << tmux->screen();
  // A turn's end looks the branch up again.
  ASSERT_EQ(std::system(("cd '" + work.string() + "' && git checkout -q -b second").c_str()), 0);
  submit("hi");
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  EXPECT_TRUE(tmux->wait_for("second")) << tmux->screen();
}

TEST_F(ChatInTerminal, CtrlOEditsTheDraftInTheExternalEditor) {
  use_editor("rewritten by the editor");
  start("turn\n  text ok\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  tmux->keys("first draft");
  tmux->key("C-o");
  ASSERT_TRUE(tmux->wait_for("rewritten by the editor")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("first draft"), std::string::npos) << tmux->screen();
  tmux->key("Enter");
  EXPECT_TRUE(requested("turn_start rewritten by the editor")) << tmux->screen();
  // The draft file is gone once the edit is over.
  for (const auto& e : std::filesystem::directory_iterator(home.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("velmora-draft-")) << e.path();
}

// The edited draft comes back with its terminal controls left out: the composer shows what it
// holds, so the cursor stands where the text shown says and the model gets that text.
TEST_F(ChatInTerminal, TheExternalEditorsControlsStayOutOfTheDraft) {
  use_editor("red \\033[31mtext\\033[0m\\r\\nthen half\\033[");
  start("turn\n  text ok\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  tmux->key("C-o");
  ASSERT_TRUE(tmux->wait_for("then half")) << tmux->screen();
  tmux->key("Left");
  tmux->keys("!");
  ASSERT_TRUE(tmux->wait_for("then hal!f")) << tmux->screen();
  tmux->key("Enter");
  EXPECT_TRUE(requested("turn_start red text\\nthen hal!f")) << tmux->screen();
}

TEST_F(ChatInTerminal, PastedPathsBecomeAnImageOrText) {
  const auto png = home.path() / "shot.png";
  std::ofstream(png, std::ios::binary) << dovek_testing::png_image(2, 2);
  const auto fifo = home.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  start("");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  tmux->paste(png.string());
  ASSERT_TRUE(tmux->wait_for("[Image #1]")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("shot.png"), std::string::npos) << tmux->screen();
  tmux->key("C-u");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  // A FIFO is never opened to be sniffed: its path goes in as text.
  tmux->paste(fifo.string());
  ASSERT_TRUE(tmux->wait_for(fifo.string())) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("[Image #"), std::string::npos) << tmux->screen();
}

// A paste whose end marker never comes is given up once the terminal falls silent: its text lands
// in the composer as a paste, and the keys typed after it are keys again.
TEST_F(ChatInTerminal, APasteThatNeverEndsLandsOnceTheTerminalFallsSilent) {
  start("");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  tmux->keys("\x1b[200~half a paste");
  ASSERT_TRUE(tmux->wait_for("half a paste")) << tmux->screen();
  tmux->keys("!");
  ASSERT_TRUE(tmux->wait_for("half a paste!")) << tmux->screen();
  tmux->key("C-u");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
}

TEST_F(ChatInTerminal, SteeringMidTurnAndAQueuedMessageAfter) {
  start("turn\n  rate 10\n  repeat 40 .\n  text \\ndone\\n\nturn\n  text second turn\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("start");
  ASSERT_TRUE(tmux->wait_for("Working")) << tmux->screen();
  submit("go left");
  ASSERT_TRUE(requested("turn_steer go left"));
  ASSERT_TRUE(tmux->wait_for("→ go left")) << tmux->screen();
  // The next message goes into the turn the same way; a command waits for the turn's end.
  submit("then right");
  ASSERT_TRUE(requested("turn_steer then right"));
  submit("/model");
  ASSERT_TRUE(tmux->wait_for("/model queued until the active turn finishes.")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  EXPECT_TRUE(requested("turn_start start"));
}

TEST_F(ChatInTerminal, EscAndCtrlCInterruptTheTurn) {
  start("turn\n  text working\n  delay 20000\nturn\n  text again\n  delay 20000\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("long one");
  ASSERT_TRUE(tmux->wait_for("esc to interrupt")) << tmux->screen();
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("• cancelled")) << tmux->screen();
  EXPECT_TRUE(requested("turn_interrupt"));
  EXPECT_EQ(tmux->screen().find("Worked for"), std::string::npos);
  submit("second");
  ASSERT_TRUE(tmux->wait_for("esc to interrupt")) << tmux->screen();
  tmux->key("C-c");
  ASSERT_TRUE(tmux->wait_for_file(requests, "turn_start second"));
  size_t cancelled = 0;
  (void)dovek_testing::wait_until(
      [&] {
        auto s = tmux->screen();
        cancelled = 0;
        for (size_t at = s.find("• cancelled"); at != std::string::npos; at = s.find("• cancelled", at + 1))
          ++cancelled;
        return cancelled == 2;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(50));
  EXPECT_EQ(cancelled, 2u) << tmux->screen();
}

TEST_F(ChatInTerminal, ApprovalAnsweredByKeys) {
  start("turn\n  approval a1 rm -rf build\n  text approved and done\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("clean up");
  ASSERT_TRUE(tmux->wait_for("rm -rf build")) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(requested("approval_respond a1")) << dovek_testing::read_file(requests);
  ASSERT_TRUE(tmux->wait_for("approved and done")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
}

TEST_F(ChatInTerminal, ADroppedConnectionOpensTheSessionAgain) {
  start("turn\n  text before the drop\\n\n  drop\nturn\n  text after the drop\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything"));
  submit("first");
  ASSERT_TRUE(tmux->wait_for("this session is open again.")) << tmux->screen();
  ASSERT_TRUE(requested("thread_resume")) << dovek_testing::read_file(requests);
  submit("second");
  ASSERT_TRUE(tmux->wait_for("after the drop")) << tmux->screen();
}

// The daemon killed during an answer: that turn ends with the lost connection, and a prompt typed
// before the session is open again is kept and answered there, on the daemon that came back.
TEST_F(ChatInTerminal, APromptTypedWhileTheDaemonIsGoneIsAnsweredOnceTheSessionIsOpenAgain) {
  dovek_testing::FakeGateway gateway;
  serve_beside_turns(gateway);
  // The first answer stops after its first words until the daemon that asked for it is gone.
  dovek_testing::Gate gate;
  gateway.push_chat(
      gate.hold(dovek_testing::GatewayReply::sse({completion_text("Half an answer"), completion_finish()})));
  gateway.push_chat(completion("Answered after the reopening."));
  config =
      "[development]\napi_url = \"" + gateway.base_url() + "\"\nmanaged_agents_url = \"" + gateway.base_url() + "\"\n";
  fake_daemon = false;
  write_login(home.path() / ".velmora");
  std::filesystem::create_directories(home.path() / ".velmora");
  std::ofstream(home.path() / ".velmora" / "config.toml") << config;
  std::optional<RealDaemon> first(std::in_place, home.path());
  ASSERT_TRUE(first->listening());
  start("", /*login=*/true, VELMORA_BINARY);
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("first question");
  ASSERT_TRUE(tmux->wait_for("Half an answer")) << tmux->screen();
  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  first.reset();
  gate.release();
  ASSERT_TRUE(tmux->wait_for("The connection to the Dovek server was lost.")) << tmux->screen();
  submit("second question");
  // Another chat brings the daemon back.
  RealDaemon again(home.path());
  ASSERT_TRUE(again.listening());
  ASSERT_TRUE(tmux->wait_for("this session is open again.")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("Answered after the reopening.")) << tmux->screen();
  const auto asked = gateway.requests_to("/v1/chat/completions");
  ASSERT_FALSE(asked.empty());
  EXPECT_NE(asked.back().body.find("second question"), std::string::npos);
  tmux->key("C-d");
  EXPECT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
}

// A command the chat runs without its session is answered by the chat itself.
TEST_F(ChatInTerminal, TheProgramAnswersItsOwnCommands) {
  start("");
  ASSERT_TRUE(tmux->wait_for("Dovek anything"));
  submit("/appearance purple");
  ASSERT_TRUE(tmux->wait_for("unknown appearance: 'purple' (allowed: light, dark)")) << tmux->screen();
  submit("/quit");
  ASSERT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
}

TEST_F(ChatInTerminal, SideConversationRefusedKeepsTheQuestion) {
  start("");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  // This daemon opens no side threads: the error shows and the question is back in the composer.
  submit("/btw what is this");
  ASSERT_TRUE(requested("unserved")) << dovek_testing::read_file(requests);
  ASSERT_TRUE(tmux->wait_for("→ /btw what is this")) << tmux->screen();
}

TEST_F(ChatInTerminal, WithoutLoginTheChatSignsInByDeviceCode) {
  signs_in = true;
  dovek_auth::testing_fakes::FakeIssuer issuer;
  config = "[development]\nauth_issuer = \"" + issuer.issuer() + "\"\n";
  start("turn\n  text signed in by code\\n\n", /*login=*/false);
  ASSERT_TRUE(tmux->wait_for("Welcome to Velmora Dovek")) << tmux->screen();
  // No browser opens here: the device code takes over by itself.
  ASSERT_TRUE(tmux->wait_for("Press Enter to continue")) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  auto saved = dovek_testing::read_file(dovek_testing::auth_file(home.path() / ".velmora"));
  EXPECT_NE(saved.find("access-device"), std::string::npos) << saved;
  submit("go");
  ASSERT_TRUE(tmux->wait_for("signed in by code")) << tmux->screen();
}

TEST_F(ChatInTerminal, WithoutLoginEscLeavesTheSignInDialogQuietly) {
  signs_in = true;
  dovek_auth::testing_fakes::FakeIssuer issuer;
  issuer.device_pending_polls = 1'000'000;  // the code is never approved
  config = "[development]\nauth_issuer = \"" + issuer.issuer() + "\"\n";
  start("", /*login=*/false);
  // Esc stops waiting for the device code, and Esc at the menu leaves.
  ASSERT_TRUE(tmux->wait_for("Enter code:")) << tmux->screen();
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("Use a device code")) << tmux->screen();
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
  EXPECT_EQ(dovek_testing::read_file(home.path() / "stderr.txt"), "");
}

// A chat kept in this terminal runs on its own server, which asks the model gateway itself.
TEST_F(ChatInTerminal, NoDaemonStreamsAReplyWithoutANotice) {
  dovek_testing::FakeGateway gateway;
  serve_beside_turns(gateway);
  gateway.push_chat(dovek_testing::GatewayReply::sse(
      {completion_text("Hello from"), completion_text(" this terminal."), completion_finish()}));
  config =
      "[development]\napi_url = \"" + gateway.base_url() + "\"\nmanaged_agents_url = \"" + gateway.base_url() + "\"\n";
  start("", /*login=*/true, VELMORA_BINARY, " --no-daemon");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("hello there");
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  auto screen = tmux->screen();
  EXPECT_NE(screen.find("Hello from this terminal."), std::string::npos) << screen;
  EXPECT_EQ(screen.find("runs in this terminal only"), std::string::npos) << screen;
  // The daemon was never asked.
  EXPECT_EQ(dovek_testing::read_file(requests), "");
  tmux->key("C-d");
  EXPECT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
}

// A 10,000-line answer streamed at full speed in 7-byte deltas, much faster than the chat draws
// it: the chat keeps its connection, on the daemon or on a server of its own in this terminal,
// and every line reaches the terminal, followed by the turn's closing line.
class FastAnswerInTerminal : public ChatInTerminal {
 protected:
  void run(bool no_daemon) {
    std::string answer;
    char line[32];
    for (int i = 1; i <= 10'000; ++i) {
      std::snprintf(line, sizeof line, "- item %05d\n", i);
      answer += line;
    }
    dovek_testing::FakeGateway gateway;
    serve_beside_turns(gateway);
    std::vector<std::string> events;
    for (size_t at = 0; at < answer.size(); at += 7) events.push_back(completion_text(answer.substr(at, 7)));
    events.push_back(completion_finish());
    gateway.push_chat(dovek_testing::GatewayReply::sse(events));
    config = "[development]\napi_url = \"" + gateway.base_url() + "\"\nmanaged_agents_url = \"" + gateway.base_url() +
             "\"\n";
    fake_daemon = false;
    std::optional<RealDaemon> server;
    if (!no_daemon) {
      write_login(home.path() / ".velmora");
      std::filesystem::create_directories(home.path() / ".velmora");
      std::ofstream(home.path() / ".velmora" / "config.toml") << config;
      server.emplace(home.path());
      ASSERT_TRUE(server->listening());
    }
    start("", /*login=*/true, VELMORA_BINARY, no_daemon ? " --no-daemon" : "");
    ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
    const auto raw = home.path() / "pane.raw";
    tmux->run({"pipe-pane", "-o", "cat >> " + raw.string()});
    submit("list ten thousand items");
    // However slowly the chat draws, the whole answer comes: the closing line ends it.
    std::string screen;
    (void)dovek_testing::wait_until(
        [&] {
          screen = tmux->screen();
          return screen.find("─ Worked for ") != std::string::npos || screen.find("was lost") != std::string::npos;
        },
        std::chrono::minutes(4), std::chrono::milliseconds(200));
    EXPECT_EQ(screen.find("The connection to the Dovek server was lost."), std::string::npos) << screen;
    ASSERT_NE(screen.find("─ Worked for "), std::string::npos) << screen;
    EXPECT_NE(screen.find("item 10000"), std::string::npos) << screen;
    const std::string written = dovek_testing::read_file(raw);
    int missing = 0, first_missing = 0;
    for (int i = 1; i <= 10'000; ++i) {
      std::snprintf(line, sizeof line, "item %05d", i);
      if (written.find(line) == std::string::npos && missing++ == 0) first_missing = i;
    }
    EXPECT_EQ(missing, 0) << "the first missing item: " << first_missing;
  }
};

TEST_F(FastAnswerInTerminal, OnTheDaemon) { run(/*no_daemon=*/false); }

TEST_F(FastAnswerInTerminal, OnTheChatsOwnServer) { run(/*no_daemon=*/true); }

TEST_F(ChatInTerminal, WithoutLoginTheGateShowsTheSignInDialog) {
  start("turn\n  text signed in and going\\n\n", /*login=*/false, CHAT_DRIVER);
  ASSERT_TRUE(tmux->wait_for("sign-in dialog: ")) << tmux->screen();
  tmux->keys("y");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("go");
  ASSERT_TRUE(tmux->wait_for("signed in and going")) << tmux->screen();
}

TEST_F(ChatInTerminal, ClosingTheSignInDialogEndsTheChatQuietly) {
  start("", /*login=*/false, CHAT_DRIVER);
  ASSERT_TRUE(tmux->wait_for("sign-in dialog: ")) << tmux->screen();
  tmux->keys("n");
  ASSERT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
  EXPECT_EQ(dovek_testing::read_file(home.path() / "stderr.txt"), "");
}

// A new session on a local Ollama server is not held at the sign-in gate, even without a login.
TEST_F(ChatInTerminal, ANativeSessionOnAnOllamaProviderPassesTheGateWithoutALogin) {
  config =
      "default_model_provider = \"local\"\n\n[model_providers.local]\nkind = \"ollama\"\n"
      "base_url = \"http://127.0.0.1:9\"\n";
  start("", /*login=*/false, CHAT_DRIVER);
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("sign-in dialog: "), std::string::npos) << tmux->screen();
  tmux->key("C-d");
  EXPECT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
}

// A session on the terminal's own server cannot be reached from another device: the banner says
// so in its remote-control row instead of asking a daemon that does not hold the session.
TEST_F(ChatInTerminal, TheBannerOfATerminalOnlySessionSaysSo) {
  fake_daemon = false;
  start("", /*login=*/true, VELMORA_BINARY, " --no-daemon");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  const auto screen = tmux->screen();
  EXPECT_NE(screen.find(" Remote control: This terminal only\n"), std::string::npos) << screen;
  tmux->key("C-d");
  EXPECT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
}

// The first session of a run tells once of a configured MCP server that cannot start, pointing to
// /mcp; opening /mcp, which reads the tool list again, does not repeat it.
TEST_F(ChatInTerminal, AnMcpServerThatCannotStartIsAnnouncedOnce) {
  fake_daemon = false;
  config = "[mcp.servers.broken]\ncommand = \"" + (home.path() / "no-such-server").string() + "\"\n";
  start("", /*login=*/true, VELMORA_BINARY, " --no-daemon");
  const std::string notice = "MCP server `broken` is unavailable. Open /mcp for details.";
  ASSERT_TRUE(tmux->wait_for(notice)) << tmux->screen();
  submit("/mcp");
  ASSERT_TRUE(tmux->wait_for("Manage MCP servers")) << tmux->screen();
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  const auto screen = tmux->screen();
  EXPECT_EQ(screen.find(notice), screen.rfind(notice)) << screen;
  tmux->key("C-d");
  EXPECT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
}

TEST_F(ChatInTerminal, ResumeOpensThePickerAndEscLeaves) {
  start("", /*login=*/true, VELMORA_BINARY, " resume");
  ASSERT_TRUE(tmux->wait_for("No saved sessions yet.")) << tmux->screen();
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
  EXPECT_EQ(dovek_testing::read_file(home.path() / "stderr.txt"), "");
}

// The picker shown at the start follows the screen's size: a wider screen gets its rule and
// position drawn again across its whole width.
TEST_F(ChatInTerminal, ResumePickerRedrawsWhenTheScreenIsResized) {
  start("", /*login=*/true, VELMORA_BINARY, " resume");
  ASSERT_TRUE(tmux->wait_for("No saved sessions yet.")) << tmux->screen();
  auto rule = [](int width) {
    std::string out;
    for (int i = 0; i < width - 7; ++i) out += "\u2500";
    return out + " 0 / 0\n";
  };
  ASSERT_TRUE(tmux->wait_for(rule(80))) << tmux->screen();
  tmux->run({"resize-window", "-x", "100", "-y", "30"});
  ASSERT_TRUE(tmux->wait_for(rule(100))) << tmux->screen();
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
}

TEST_F(ChatInTerminal, ResumeInAnUntrustedFolderAsksForTrust) {
  trust_first = false;
  start("", /*login=*/true, VELMORA_BINARY, " resume");
  ASSERT_TRUE(tmux->wait_for("Trust this workspace?")) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("No saved sessions yet.")) << tmux->screen();
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
}

TEST_F(ChatInTerminal, AResumedSessionShowsItsTranscriptUnderTheBanner) {
  const std::string id = "7f00aa11-c5d6-7e8f-9a0b-1c2d3e4f5a6b";
  save_session(home.path() / ".velmora", id, work);
  start("turn\n  text still here\\n\n", /*login=*/true, VELMORA_BINARY, " resume 7f00aa");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  ASSERT_TRUE(requested("thread_resume " + id));
  ASSERT_TRUE(tmux->wait_for("The repo holds a parser.")) << tmux->screen();
  auto screen = tmux->screen();
  const auto banner = screen.find("Velmora Dovek v0.1.116");
  const auto question = screen.find("what is in the repo");
  const auto output = screen.find("• Ran ls");
  const auto answer = screen.find("The repo holds a parser.");
  ASSERT_NE(banner, std::string::npos) << screen;
  EXPECT_NE(screen.find("Remote control: "), std::string::npos) << screen;
  ASSERT_NE(question, std::string::npos) << screen;
  ASSERT_NE(output, std::string::npos) << screen;
  EXPECT_LT(banner, question);
  EXPECT_LT(question, output);
  EXPECT_LT(output, answer);
  // The session goes on from there.
  submit("and now");
  ASSERT_TRUE(tmux->wait_for("still here")) << tmux->screen();
}

// A session whose message reached the other session before its process went away, without the
// call's result: its open records the delivery as that result, and the first screen shows the
// delivery, never the call as failed for want of a result; in this terminal and on the daemon.
TEST_F(ChatInTerminal, AResumedSessionShowsTheDeliveryItsOpenRecordsForARootMessage) {
  namespace format = dovek_session_store::format;
  namespace ra = dovek_session_store::root_agents;
  const std::string sender = "7f00aa11-c5d6-4e8f-9a0b-1c2d3e4f5a6b";
  const std::string recipient = "16fd2706-8baf-433b-82eb-8c7fada847da";
  const auto state_root = home.path() / ".velmora";
  dovek_testing::FakeGateway gateway;
  serve_beside_turns(gateway);
  config =
      "[development]\napi_url = \"" + gateway.base_url() + "\"\nmanaged_agents_url = \"" + gateway.base_url() + "\"\n";
  fake_daemon = false;
  width = 120;
  for (const bool no_daemon : {true, false}) {
    SCOPED_TRACE(no_daemon ? "in this terminal" : "on the daemon");
    std::filesystem::remove_all(state_root / "sessions");
    std::filesystem::remove_all(state_root / "root-agents");
    std::string delivery;
    {
      ra::RootAgentStore store(*dovek_config::paths::Paths::from_root(state_root));
      auto bound = store.bind(recipient);
      ASSERT_TRUE(bound) << bound.error().message();
      ASSERT_TRUE(bound->publish_presence(ra::RootAgentPresence{.schema_version = 1,
                                                                .session_id = recipient,
                                                                .cwd = work,
                                                                .model = "fake-model",
                                                                .title = std::nullopt,
                                                                .state = ra::RootAgentState::Idle,
                                                                .process_id = static_cast<uint32_t>(::getpid()),
                                                                .started_at = dovek_formats::Timestamp::now()}));
      auto draft = ra::RootMessageDraft::explicit_message(sender, recipient, "call_1", /*expect_reply=*/true, nullptr,
                                                          "please review the patch", dovek_formats::Timestamp::now());
      ASSERT_TRUE(draft) << draft.error().message();
      auto sent = store.enqueue(std::move(*draft));
      ASSERT_TRUE(sent) << sent.error().message();
      delivery = sent->delivery_id;
    }
    format::SessionMeta meta;
    meta.id = sender;
    meta.model_provider = "velmora";
    meta.model = "fake-model";
    meta.cli_version = "0.1.116";
    meta.cwd = work;
    format::UserItem user;
    user.text = "ask the other session";
    format::AssistantItem asked;
    asked.tool_calls.push_back(format::PersistedToolCall{
        .call_id = "call_1",
        .name = "tool_call",
        .arguments = *dovek_formats::json::parse(R"({"name":"message_root_agent","arguments":{"target":")" + recipient +
                                                 R"(","message":"please review the patch"}})")});
    save_records(state_root, sender,
                 {format::SessionItem::make<format::ItemKind::Meta>(meta),
                  format::SessionItem::make<format::ItemKind::User>(user),
                  format::SessionItem::make<format::ItemKind::Assistant>(asked)});
    std::optional<RealDaemon> server;
    if (!no_daemon) {
      write_login(state_root);
      std::ofstream(state_root / "config.toml") << config;
      server.emplace(home.path());
      ASSERT_TRUE(server->listening());
    }
    start("", /*login=*/true, VELMORA_BINARY,
          std::string(no_daemon ? " --no-daemon" : "") + " resume " + sender.substr(0, 8));
    ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
    const auto screen = tmux->screen();
    EXPECT_NE(screen.find("ask the other session"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("no result persisted"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("\u2718"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\u2022 Message root agent"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\"delivery_id\": \"" + delivery + "\""), std::string::npos) << screen;
    tmux->key("C-d");
    EXPECT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
  }
}

TEST_F(ChatInTerminal, ResumeOfAnUnknownSessionFails) {
  start("", /*login=*/true, VELMORA_BINARY, " resume abcdef");
  ASSERT_TRUE(tmux->wait_for("EXIT=1")) << tmux->screen();
  EXPECT_EQ(dovek_testing::read_file(home.path() / "stderr.txt"), "error: session not found: abcdef\n");
}

// The chat's own start-up phases count their totals from the process's start, as start-up's do:
// written in order, the totals never go back.
TEST_F(ChatInTerminal, TheChatsStartupPhasesCountFromTheProcessStart) {
  extra_env = {{"VELMORA_LOG", "velmora::cmd::startup_timing=debug"}};
  start("turn\n  text seen\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  tmux->key("C-d");
  ASSERT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(home.path() / ".velmora" / "logs"))
    if (e.is_regular_file()) log += dovek_testing::read_file(e.path());
  struct Phase {
    std::string name;
    long duration_ms = 0, total_ms = 0;
  };
  std::vector<Phase> phases;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(" phase=");
    if (at == std::string::npos) continue;
    char name[64] = {};
    Phase p;
    ASSERT_EQ(
        std::sscanf(line.c_str() + at, " phase=%63s duration_ms=%ld total_ms=%ld", name, &p.duration_ms, &p.total_ms),
        3)
        << line;
    p.name = name;
    phases.push_back(std::move(p));
  }
  const auto index = [&](std::string_view name) {
    return std::find_if(phases.begin(), phases.end(), [&](const Phase& p) { return p.name == name; }) - phases.begin();
  };
  const auto auth = index("auth_init"), tty = index("stdout_tty_check");
  ASSERT_LT(auth, tty) << log;
  ASSERT_LT(tty, static_cast<long>(phases.size())) << log;
  long started = 0;
  for (long i = 0; i <= auth; ++i) started += phases[i].duration_ms;
  EXPECT_LE(started, phases[tty].total_ms) << log;
  for (size_t i = 1; i < phases.size(); ++i) EXPECT_LE(phases[i - 1].total_ms, phases[i].total_ms) << log;
  // The sign-in check's phase spans the terminal's set-up, the session's choice and the gate.
  const auto tui = index("tui_session_init"), ensured = index("auth_ensure_fresh");
  ASSERT_LT(ensured, static_cast<long>(phases.size())) << log;
  ASSERT_LT(tui, ensured) << log;
  EXPECT_GE(phases[ensured].duration_ms, phases[tui].duration_ms) << log;
}

}  // namespace
}  // namespace dovek_chat::program
