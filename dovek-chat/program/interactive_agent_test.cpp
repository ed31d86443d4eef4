// The interactive chat on a coding agent of another maker: `velmora --agent <word>` in a real
// terminal, the agent the scripted fake under its name on the chat's PATH.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "dovek-chat/program/interactive_testing.h"
#include "fs/unix_socket.h"
#include "session-store/index.h"
#include "testing/frame_client.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_chat::program::testing_chat {
namespace {

// Drives the chat binary in a tmux screen while a scripted agent found on PATH answers it. A test
// writes the agent's script into the temporary home before the agent is launched, starts the chat,
// waits for text on the screen before sending keys, and after the exit compares the status, stderr
// or the script's failure file. The tests of saved sessions build on one shared first turn, then
// find the session id on disk and pass its first eight characters to `resume`. Because home,
// scripts and sessions persist between several starts in one test, a later start sees what an
// earlier one saved.
class AgentChatInTerminal : public ChatInTerminal {
 protected:
  void SetUp() override {
    // The chats here run either with --no-daemon or against a real app-server process, so the
    // scripted daemon is turned off before start() is called.
    fake_daemon = false;
    const auto bin = home.path() / "agents";
    std::filesystem::create_directories(bin);
    // One binary is placed under three names. The same word names the files beside it, so codex
    // goes with codex.scenario and codex.scenario.failures.
    for (const char* name : {"codex", "pi", "claude"}) {
      std::error_code ec;
      // The error code keeps a failed link, for example across file systems, from throwing. The
      // copy that follows has no such argument, so if it fails too, the exception fails the test
      // during set-up.
      std::filesystem::create_hard_link(FAKE_AGENT_BINARY, bin / name, ec);
      if (ec) std::filesystem::copy_file(FAKE_AGENT_BINARY, bin / name);
    }
    // The trailing colon lets a PATH be appended directly, giving `<home>/agents:/usr/bin:/bin` in
    // the daemon test. Coming first, the folder wins over an agent installed on the machine.
    path_prefix = bin.string() + ":";
  }
  std::string failures(const std::string& agent) const {
    return dovek_testing::read_file(home.path() / (agent + ".scenario.failures"));
  }
  // A Codex chat whose first turn has answered "First answer" and finished.
  void first_codex_answer();
  // The one saved session's id.
  std::string saved_session_id() const {
    // Entries that yield no id are skipped. With several sessions the last one visited would win,
    // in an unspecified order, so callers must have saved exactly one. With none the result is
    // empty, which callers assert against.
    std::string id;
    for (const auto& e : std::filesystem::directory_iterator(home.path() / ".velmora" / "sessions"))
      if (auto found = dovek_session_store::index::session_id_from_path(e.path())) id = *found;
    return id;
  }
};

TEST_F(AgentChatInTerminal, ACodexChatRunsItsTurnsOnTheAgent) {
  // The opening is answered under the fixed ids 1 and 2, but the reply to turn/start is written
  // with $ID, so the script does not depend on that request's number. The expect line also pins
  // the thread and the typed text.
  dovek_testing::write_file(
      home.path() / "codex.scenario",
      "read\nwrite {\"id\":1,\"result\":{}}\nread\nread\n"
      "write {\"id\":2,\"result\":{\"approvalPolicy\":\"on-request\",\"approvalsReviewer\":\"user\",\"sandbox\":"
      "{\"type\":\"readOnly\"},\"model\":\"gpt-x\",\"thread\":{\"id\":\"T\"}}}\n"
      "expect {\"method\":\"turn/start\",\"params\":{\"threadId\":\"T\",\"input\":[{\"type\":\"text\",\"text\":"
      "\"Say hi\"}]}}\n"
      "write {\"id\":\"$ID\",\"result\":{\"turn\":{\"id\":\"turn-1\",\"status\":\"inProgress\"}}}\n"
      "write {\"method\":\"item/agentMessage/delta\",\"params\":{\"threadId\":\"T\",\"turnId\":\"turn-1\","
      "\"itemId\":\"a\",\"delta\":\"Hello from codex\"}}\n"
      "write {\"method\":\"item/completed\",\"params\":{\"threadId\":\"T\",\"turnId\":\"turn-1\",\"item\":"
      "{\"type\":\"agentMessage\",\"id\":\"a\",\"text\":\"Hello from codex\"}}}\n"
      "write {\"method\":\"turn/completed\",\"params\":{\"threadId\":\"T\",\"turn\":{\"id\":\"turn-1\","
      "\"status\":\"completed\"}}}\n");
  start("", /*login=*/true, VELMORA_BINARY, " --agent codex --no-daemon");
  // The thread opens on the agent's own model.
  ASSERT_TRUE(tmux->wait_for("gpt-x")) << tmux->screen() << dovek_testing::read_file(home.path() / "stderr.txt")
                                       << failures("codex");
  // The banner, drawn before the agent answers, names the agent, its policy and its default model.
  const auto screen = tmux->screen();
  EXPECT_NE(screen.find("Agent: codex \u00b7 native login and tools"), std::string::npos) << screen;
  // The scripted thread reports a readOnly sandbox and the model gpt-x, yet the banner shows
  // workspace-write and the native default. Its text must therefore not be taken from that reply.
  EXPECT_NE(screen.find("Policy: Codex workspace-write sandbox; asks before escalation"), std::string::npos) << screen;
  EXPECT_NE(screen.find("codex/native default"), std::string::npos) << screen;
  // The folders of our own skills and commands are not made for it.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".velmora" / "skills"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".velmora" / "commands"));
  submit("Say hi");
  ASSERT_TRUE(tmux->wait_for("Hello from codex")) << tmux->screen() << failures("codex");
  // The delta can put the answer on the screen before turn/completed arrives, so the answer alone
  // does not show that the turn is over. This line does, and only then is the chat left.
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  tmux->key("C-d");
  EXPECT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
  EXPECT_EQ(failures("codex"), "");
}

// An agent of another maker runs none of our skills: a message naming one is echoed as typed,
// the name not marked as a skill.
TEST_F(AgentChatInTerminal, ACodexMessageNamingASkillIsEchoedUnmarked) {
  // The skill really exists on disk under the name used in the message. Without it, an unmarked
  // echo would prove nothing.
  const auto skill = home.path() / ".velmora" / "skills" / "deploy";
  std::filesystem::create_directories(skill);
  std::ofstream(skill / "SKILL.md") << "---\nname: deploy\ndescription: Ships the build\n---\nShip it.\n";
  // The expected input is the message word for word, so a skill body put in place of `/deploy`
  // would fail the script.
  dovek_testing::write_file(
      home.path() / "codex.scenario",
      "read\nwrite {\"id\":1,\"result\":{}}\nread\nread\n"
      "write {\"id\":2,\"result\":{\"approvalPolicy\":\"on-request\",\"approvalsReviewer\":\"user\",\"sandbox\":"
      "{\"type\":\"readOnly\"},\"model\":\"gpt-x\",\"thread\":{\"id\":\"T\"}}}\n"
      "expect {\"method\":\"turn/start\",\"params\":{\"threadId\":\"T\",\"input\":[{\"type\":\"text\",\"text\":"
      "\"Say /deploy now\"}]}}\n"
      "write {\"id\":\"$ID\",\"result\":{\"turn\":{\"id\":\"turn-1\",\"status\":\"inProgress\"}}}\n"
      "write {\"method\":\"item/completed\",\"params\":{\"threadId\":\"T\",\"turnId\":\"turn-1\",\"item\":"
      "{\"type\":\"agentMessage\",\"id\":\"a\",\"text\":\"Deployed\"}}}\n"
      "write {\"method\":\"turn/completed\",\"params\":{\"threadId\":\"T\",\"turn\":{\"id\":\"turn-1\","
      "\"status\":\"completed\"}}}\n");
  start("", /*login=*/true, VELMORA_BINARY, " --agent codex --no-daemon");
  ASSERT_TRUE(tmux->wait_for("gpt-x")) << tmux->screen() << failures("codex");
  submit("Say /deploy now");
  // The capital D matters: the echoed message contains only `/deploy`, so it cannot satisfy this
  // wait before the agent has answered.
  ASSERT_TRUE(tmux->wait_for("Deployed")) << tmux->screen() << failures("codex");
  ASSERT_TRUE(tmux->wait_for("\u2500 Worked for ")) << tmux->screen();
  // With escapes kept, styling on `/deploy` would put a control sequence inside the phrase.
  // Finding the phrase unbroken shows that the name was not marked.
  const auto styled = tmux->screen(/*escapes=*/true);
  EXPECT_NE(styled.find("Say /deploy now"), std::string::npos) << styled;
  tmux->key("C-d");
  EXPECT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
  EXPECT_EQ(failures("codex"), "");
}

// The same chat on the Dovek daemon, which launches the agent from its own PATH.
TEST_F(AgentChatInTerminal, ACodexChatRunsOnTheDaemon) {
  dovek_testing::write_file(
      home.path() / "codex.scenario",
      "read\nwrite {\"id\":1,\"result\":{}}\nread\nread\n"
      "write {\"id\":2,\"result\":{\"approvalPolicy\":\"on-request\",\"approvalsReviewer\":"
      "\"user\",\"sandbox\":{\"type\":\"readOnly\"},\"model\":\"gpt-x\",\"thread\":{\"id\":\"T\"}}}"
      "\nexpect {\"method\":\"turn/start\"}\n"
      "write {\"id\":\"$ID\",\"result\":{\"turn\":{\"id\":\"turn-1\",\"status\":\"inProgress\"}}}\n"
      "write {\"method\":\"item/completed\",\"params\":{\"threadId\":\"T\",\"turnId\":\"turn-1\","
      "\"item\":{\"type\":\"agentMessage\",\"id\":\"a\",\"text\":\"Hello through the daemon\"}}}\n"
      "write {\"method\":\"turn/completed\",\"params\":{\"threadId\":\"T\",\"turn\":{\"id\":"
      "\"turn-1\",\"status\":\"completed\"}}}\n");
  // The folder is trusted and the login written before the daemon reads them.
  write_login(home.path() / ".velmora");
  std::filesystem::create_directories(work);
  // The command runs inside the work folder, since it trusts `.`, and with the temporary HOME, so
  // the trust is recorded where the daemon and the chat will look.
  const std::string trust =
      "cd '" + work.string() + "' && HOME='" + home.path().string() + "' " + VELMORA_BINARY + " trust add . >/dev/null";
  ASSERT_EQ(std::system(trust.c_str()), 0);
  // The folder was trusted by the command above, so the fixture's own step is switched off.
  trust_first = false;
  // Chat and daemon meet through the same HOME, under which the control socket lies. PATH is
  // spelled out because the daemon, not the chat, launches the agent here.
  auto daemon_process = dovek_testing::FrameClient::spawn(
      {VELMORA_BINARY, "app-server", "--listen", "unix"},
      {"HOME=" + home.path().string(), "PATH=" + path_prefix + "/usr/bin:/bin"}, home.path() / "daemon.err");
  const auto socket = home.path() / ".velmora" / "app-server" / "control.sock";
  // Tries a real connection every 20 ms for up to 30 seconds, as a socket file that exists may not
  // be accepting yet. Starting the chat sooner could find no daemon.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return dovek_fs::unix_socket::connect(socket).has_value(); },
                                        std::chrono::seconds(30), std::chrono::milliseconds(20)))
      << dovek_testing::read_file(home.path() / "daemon.err");
  start("", /*login=*/true, VELMORA_BINARY, " --agent codex");
  ASSERT_TRUE(tmux->wait_for("gpt-x")) << tmux->screen() << dovek_testing::read_file(home.path() / "daemon.err")
                                       << failures("codex");
  // The agent's reply would look the same in a chat run without the daemon, so the absence of this
  // label is what tells the two apart.
  EXPECT_EQ(tmux->screen().find("This terminal only"), std::string::npos) << tmux->screen();
  submit("Say hi");
  ASSERT_TRUE(tmux->wait_for("Hello through the daemon")) << tmux->screen() << failures("codex");
  tmux->key("C-d");
  EXPECT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
  EXPECT_EQ(failures("codex"), "");
  ::kill(daemon_process.pid(), SIGTERM);
  // Leaving the chat does not end the daemon. It is stopped and waited for here so that it does
  // not outlive the temporary home it works in.
  EXPECT_TRUE(daemon_process.wait_exit().has_value());
}

// Codex's opening of a new thread and one turn that answers `reply`.
std::string codex_turn(const std::string& opening, const std::string& turn, const std::string& reply) {
  // `opening` must end with a newline, or the expect line would join its last line. The arguments
  // go into the JSON unescaped, so they must hold no quotes or backslashes. The item id is derived
  // from the turn: `turn-2` gives `a-turn-2`, distinct from the first turn's item in a resumed
  // thread.
  return opening + "expect {\"method\":\"turn/start\"}\n" + "write {\"id\":\"$ID\",\"result\":{\"turn\":{\"id\":\"" +
         turn + "\",\"status\":\"inProgress\"}}}\n" +
         "write {\"method\":\"item/completed\",\"params\":{\"threadId\":\"T\",\"turnId\":\"" + turn +
         "\",\"item\":{\"type\":\"agentMessage\",\"id\":\"a-" + turn + "\",\"text\":\"" + reply + "\"}}}\n" +
         "write {\"method\":\"turn/completed\",\"params\":{\"threadId\":\"T\",\"turn\":{\"id\":\"" + turn +
         "\",\"status\":\"completed\"}}}\n";
}
// Only the result object, without an id, so that it can answer either the fixed id 2 or $ID. Its
// thread id T is the one the turns carry and the resume request must name.
const std::string kCodexThread =
    "{\"approvalPolicy\":\"on-request\",\"approvalsReviewer\":\"user\",\"sandbox\":{\"type\":\"readOnly\"},"
    "\"model\":\"gpt-x\",\"thread\":{\"id\":\"T\"}}";

// A failed ASSERT returns from this function only, which is why callers wrap it in
// ASSERT_NO_FATAL_FAILURE. On success the chat is still open, and the caller decides whether to
// leave it or go on.
void AgentChatInTerminal::first_codex_answer() {
  dovek_testing::write_file(
      home.path() / "codex.scenario",
      codex_turn("read\nwrite {\"id\":1,\"result\":{}}\nread\nread\nwrite {\"id\":2,\"result\":" + kCodexThread + "}\n",
                 "turn-1", "First answer"));
  start("", /*login=*/true, VELMORA_BINARY, " --agent codex --no-daemon");
  ASSERT_TRUE(tmux->wait_for("gpt-x")) << tmux->screen() << failures("codex");
  submit("First");
  ASSERT_TRUE(tmux->wait_for("First answer")) << tmux->screen() << failures("codex");
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
}

// A saved Codex chat reopens on the thread Codex recorded, its transcript shown and its next turn
// run there; another agent cannot take it over.
TEST_F(AgentChatInTerminal, ASavedCodexChatResumesOnItsThread) {
  ASSERT_NO_FATAL_FAILURE(first_codex_answer());
  tmux->key("C-d");
  ASSERT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
  const std::string id = saved_session_id();
  ASSERT_FALSE(id.empty());

  // Eight characters of the id are enough to pick the session. Stderr is compared whole, so extra
  // output there fails the test as well.
  start("", /*login=*/true, VELMORA_BINARY, " --agent pi --no-daemon resume " + id.substr(0, 8));
  ASSERT_TRUE(tmux->wait_for("EXIT=1")) << tmux->screen();
  EXPECT_EQ(dovek_testing::read_file(home.path() / "stderr.txt"),
            "error: The requested agent does not match this saved session\n");
  // The session picked decides too, and an external one refuses our engine's switches.
  start("", /*login=*/true, VELMORA_BINARY, " --agent pi --no-daemon resume");
  ASSERT_TRUE(tmux->wait_for("Resume a previous session")) << tmux->screen();
  // Without an id the picker opens, and Enter takes the only session there is.
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("EXIT=1")) << tmux->screen();
  EXPECT_EQ(dovek_testing::read_file(home.path() / "stderr.txt"),
            "error: The requested agent does not match this saved session\n");
  // No --agent is given in these runs, so the refusal can only come from the agent recorded in the
  // saved session.
  for (const char* flag : {" --plan", " --yolo"}) {
    start("", /*login=*/true, VELMORA_BINARY, std::string(flag) + " --no-daemon resume " + id.substr(0, 8));
    ASSERT_TRUE(tmux->wait_for("EXIT=1")) << flag << tmux->screen();
    EXPECT_EQ(dovek_testing::read_file(home.path() / "stderr.txt"),
              "error: External agent sessions do not support --plan, --computer-eval, or --yolo\n")
        << flag;
  }

  // The resumed chat launches the agent anew, so the script is replaced and begins at id 1 again.
  // Expecting thread/resume with T makes a freshly started thread fail.
  dovek_testing::write_file(home.path() / "codex.scenario",
                            codex_turn("read\nwrite {\"id\":1,\"result\":{}}\nread\n"
                                       "expect {\"method\":\"thread/resume\",\"params\":{\"threadId\":\"T\"}}\n"
                                       "write {\"id\":\"$ID\",\"result\":" +
                                           kCodexThread + "}\n",
                                       "turn-2", "Second answer"));
  start("", /*login=*/true, VELMORA_BINARY, " --no-daemon resume " + id.substr(0, 8));
  // This script only ever says "Second answer", so the first answer on the screen must come from
  // the saved transcript.
  ASSERT_TRUE(tmux->wait_for("First answer")) << tmux->screen() << failures("codex");
  // Its banner is the saved session's, not the configuration's.
  const auto screen = tmux->screen();
  EXPECT_NE(screen.find("Agent: codex \u00b7 native login and tools"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Policy: Codex workspace-write sandbox; asks before escalation"), std::string::npos) << screen;
  submit("Second");
  ASSERT_TRUE(tmux->wait_for("Second answer")) << tmux->screen() << failures("codex");
  tmux->key("C-d");
  EXPECT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
  EXPECT_EQ(failures("codex"), "");
}

// A saved Codex chat is its account's: signed in as another account, resuming it ends the chat
// before anything opens it.
TEST_F(AgentChatInTerminal, ASavedCodexChatOfAnotherAccountIsNotResumed) {
  ASSERT_NO_FATAL_FAILURE(first_codex_answer());
  tmux->key("C-d");
  ASSERT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
  const std::string id = saved_session_id();
  ASSERT_FALSE(id.empty());

  // Only the subject differs from the test login. The start below passes login=false so that this
  // login is not overwritten by the default one.
  auto other = dovek_testing::test_login();
  other.subject = "user-2";
  dovek_testing::write_login(home.path() / ".velmora", other);
  start("", /*login=*/false, VELMORA_BINARY, " --no-daemon resume " + id.substr(0, 8));
  ASSERT_TRUE(tmux->wait_for("EXIT=1")) << tmux->screen();
  EXPECT_EQ(dovek_testing::read_file(home.path() / "stderr.txt"),
            "error: This external agent session belongs to another account\n");
}

// /clear in a Codex chat opens a new session on a fresh Codex thread, which takes the next turn.
TEST_F(AgentChatInTerminal, ClearingACodexChatGoesOnInAFreshAgentThread) {
  ASSERT_NO_FATAL_FAILURE(first_codex_answer());
  // The running agent still uses codex.scenario, so the thread opened by /clear gets a file of its
  // own, which must exist before the command is sent. Expecting gpt-x in thread/start checks that
  // the model reported by the first thread is carried over.
  dovek_testing::write_file(
      home.path() / "codex.scenario.next",
      codex_turn("read\nwrite {\"id\":1,\"result\":{}}\nread\nexpect {\"method\":\"thread/start\",\"params\":"
                 "{\"model\":\"gpt-x\"}}\nwrite {\"id\":\"$ID\",\"result\":" +
                     kCodexThread + "}\n",
                 "turn-2", "Fresh answer"));
  submit("/clear");
  ASSERT_TRUE(tmux->wait_for("history cleared, new session: "))
      << tmux->screen() << dovek_testing::read_file(home.path() / "codex.scenario.next.failures");
  // The notice of a new session does not rule out an error shown beside it, so that is checked
  // separately.
  EXPECT_EQ(tmux->screen().find("could not do that"), std::string::npos) << tmux->screen();
  submit("Again");
  ASSERT_TRUE(tmux->wait_for("Fresh answer"))
      << tmux->screen() << dovek_testing::read_file(home.path() / "codex.scenario.next.failures");
  tmux->key("C-d");
  EXPECT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
  EXPECT_EQ(failures("codex"), "");
  // The two scripts record their mismatches in separate files, so both must be empty.
  EXPECT_EQ(dovek_testing::read_file(home.path() / "codex.scenario.next.failures"), "");
}

// Here the agent comes from the command line rather than from a saved session, and the refusal
// reads the same. No script is written, as no turn is expected to run.
TEST_F(AgentChatInTerminal, AnExternalAgentRefusesTheOwnEnginesSwitches) {
  start("", /*login=*/true, VELMORA_BINARY, " --agent pi --plan");
  ASSERT_TRUE(tmux->wait_for("EXIT=1")) << tmux->screen();
  EXPECT_EQ(dovek_testing::read_file(home.path() / "stderr.txt"),
            "error: External agent sessions do not support --plan, --computer-eval, or --yolo\n");
}

}  // namespace
}  // namespace dovek_chat::program::testing_chat
