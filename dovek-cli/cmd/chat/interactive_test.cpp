// The interactive chat in a real terminal (tmux), on a scripted stand-in for the Dovek daemon.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "dovek-auth/token.h"
#include "dovek-tui/tmux_testing.h"
#include "formats/json_value.h"
#include "session-store/format/line.h"
#include "testing/fake_daemon.h"
#include "testing/temp_home.h"

namespace velmora::cmd::chat {
namespace {

namespace fd = dovek_testing::fake_daemon;
using dovek_tui::testing_tmux::Tmux;

// Writes a login that the chat accepts without asking. The expiry lies many decades ahead, so no
// run finds the token out of date.
void write_login(const std::filesystem::path& state_root) {
  dovek_auth::token::StoredToken token{.access_token = "access",
                                       .refresh_token = "refresh",
                                       .expires_at = {.secs_since_epoch = 4102444800, .nanos_since_epoch = 0},
                                       .issuer = "https://issuer.example",
                                       .audience = "velmora",
                                       .email = "dev@example.com",
                                       .subject = "dev-1"};
  // The directory has to exist before the file can be opened in it, and it is narrowed to its
  // owner before the token is written there.
  std::filesystem::create_directories(state_root);
  std::filesystem::permissions(state_root, std::filesystem::perms::owner_all);
  std::ofstream(state_root / "auth.json") << dovek_auth::token::encode(token);
  // The temporary stream above is closed at the end of its statement, so the token is already on
  // disk when the mode is narrowed to owner read and write.
  std::filesystem::permissions(state_root / "auth.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A saved session in the store under `state_root`: one question, a shell call with its output, the
// answer.
void save_session(const std::filesystem::path& state_root, const std::string& id, const std::filesystem::path& cwd) {
  namespace format = dovek_session_store::format;
  // The header item carries the session's id, model and working directory. It goes first in the
  // list below, ahead of the conversation.
  format::SessionMeta meta;
  meta.id = id;
  meta.model_provider = "velmora";
  meta.model = "fake-model";
  meta.cli_version = "0.1.116";
  meta.cwd = cwd;
  format::UserItem user;
  user.text = "what is in the repo";
  format::AssistantItem asked;
  // The call and its output are separate items joined by `call_id`: `call-1` here and in the tool
  // result is what lets a reader show `parser.cpp` under `ls`.
  asked.tool_calls.push_back(format::PersistedToolCall{
      .call_id = "call-1", .name = "shell", .arguments = *dovek_formats::json::parse(R"({"command":"ls"})")});
  format::ToolResultItem listed;
  listed.call_id = "call-1";
  listed.content = "parser.cpp";
  format::AssistantItem answer;
  answer.text = "The repo holds a parser.";
  // The order of this list is the order of the lines in the file, and so the order of the
  // transcript: header, question, call, output, answer.
  std::vector<format::SessionItem> items{format::SessionItem::make<format::ItemKind::Meta>(meta),
                                         format::SessionItem::make<format::ItemKind::User>(user),
                                         format::SessionItem::make<format::ItemKind::Assistant>(asked),
                                         format::SessionItem::make<format::ItemKind::ToolResult>(listed),
                                         format::SessionItem::make<format::ItemKind::Assistant>(answer)};
  std::filesystem::create_directories(state_root / "sessions");
  // The id is part of the file name, after `rollout-`. The stream is flushed when the function
  // returns, so a test has to call this before it starts the chat that reads the file.
  std::ofstream out(state_root / "sessions" / ("rollout-" + id + ".jsonl"));
  // Each item gets a time one second after the one before it: the five items run from 1000 to
  // 1004.
  int64_t second = 1000;
  for (auto& item : items)
    out << *format::encode_line(
        {.turn_id = std::nullopt, .ts = dovek_formats::Timestamp::from_unix(second++), .item = std::move(item)});
}

// Gives each test its own home directory, scripted daemon and terminal. A test calls `start` once,
// before it uses `tmux`, then types keys, waits for text on the screen and checks what the daemon
// was asked. The chat and the daemon meet through the `.velmora` directory under `home`, which
// holds the login, the saved sessions and the config.
class ChatInTerminal : public ::testing::Test {
 protected:
  // Sets the stage in the order the chat needs it: login, working directory, daemon, then the pane
  // that runs the chat. Anything the chat reads at its start, such as a saved session, must be
  // written before this call. `program` replaces the real binary with a test driver, and `args` is
  // pasted straight after it, so it has to begin with a space.
  void start(std::string_view script, bool login = true, std::string program = VELMORA_BINARY, std::string args = {}) {
    tmux_path = dovek_tui::testing_tmux::find_tmux();
    if (!tmux_path) GTEST_SKIP() << "tmux is not installed";
    if (login) write_login(home.path() / ".velmora");
    std::filesystem::create_directories(work);
    // A mistake in a test's script stops here with the parser's own message, before a daemon or a
    // terminal is started.
    auto parsed = fd::parse(script);
    ASSERT_TRUE(parsed.script) << parsed.error;
    // The daemon is given the same state root that the chat derives from `HOME`, and it is created
    // before the pane so that it is there when the chat looks for it.
    daemon = std::make_unique<fd::Daemon>(fd::Options{.state_root = home.path() / ".velmora",
                                                      .script = *parsed.script,
                                                      .record = std::nullopt,
                                                      .requests = requests});
    // A server of its own for each test: the previous test's may still be going away.
    static int tests = 0;
    // The process id keeps test programs that run side by side apart, and the counter does so for
    // tests within one program: the second test of process 4711 gets `chat-4711-2`.
    tmux =
        std::make_unique<Tmux>(*tmux_path, "chat-" + std::to_string(::getpid()) + "-" + std::to_string(++tests), work);
    // The real binary records the trust even when `program` is a driver, and `&&` lets the chat
    // run only if that worked. Only the chat's stderr goes to the file. The shell then prints the
    // exit status as `EXIT=n` for the tests to wait on, and the last sleep keeps the pane open so
    // that its screen can still be read.
    const std::string velmora = VELMORA_BINARY;
    // The pause lets the new pane settle before the chat measures it.
    tmux->start("env HOME=" + home.path().string() + " VELMORA_REDUCED_MOTION=1 sh -c 'sleep 0.3; " + velmora +
                    " trust add . >/dev/null && " + program + args + " 2>" + (home.path() / "stderr.txt").string() +
                    "; echo EXIT=$?; sleep 60'",
                80, 24);
  }
  // Waits for the line in the daemon's record instead of reading the file once, because a request
  // may arrive some time after the key that caused it.
  bool requested(std::string_view line) { return Tmux::wait_for_file(requests, line); }

  // `home` has to stay the first member: the two paths below are built from it, and since members
  // are destroyed in reverse order, the terminal and the daemon go before the directory they use.
  dovek_testing::TempDir home;
  std::filesystem::path work = home.path() / "work";
  std::filesystem::path requests = home.path() / "requests.txt";
  std::optional<std::filesystem::path> tmux_path;
  std::unique_ptr<fd::Daemon> daemon;
  std::unique_ptr<Tmux> tmux;
};

// The reply arrives in pieces. `Hello` and the next piece, whose leading space is written as
// `\x20`, must join into `Hello from the daemon.` on one line.
TEST_F(ChatInTerminal, PromptStreamsToItsClosingLine) {
  start("turn\n  text Hello\n  text \\x20from the daemon.\\n\n  text Second line.\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  tmux->keys("hello there");
  tmux->key("Enter");
  // The closing line comes after the reply, so once it shows, a single capture can be checked for
  // the prompt and the whole answer.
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

// The delay between the first output and the tool's end holds the call open long enough for the
// test to see the live area before the finished cell replaces it.
TEST_F(ChatInTerminal, AToolCallShowsItsActivityThenItsCell) {
  start(
      "turn\n"
      "  tool c1 shell {\"command\":\"ls -l\"}\n"
      "  tool-output c1 parser.cpp\n"
      "  delay 3000\n"
      "  tool-end c1 ok parser.cpp\\nlexer.cpp\\n\n"
      "  text Listed.\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  tmux->keys("list it");
  tmux->key("Enter");
  // While it runs the live area shows the call and its last output line.
  ASSERT_TRUE(tmux->wait_for("Running ls -l")) << tmux->screen();
  // Only `tool-output` has arrived by now, so this `parser.cpp` is the live output line and not
  // the final result.
  EXPECT_NE(tmux->screen().find("parser.cpp"), std::string::npos) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  auto screen = tmux->screen();
  EXPECT_EQ(screen.find("Running ls -l"), std::string::npos) << screen;
  // The positions in the captured text prove the order. The output is searched for from the cell
  // onwards, so it must stand below the `Ran` line, and the reply must come after it.
  const auto cell = screen.find("• Ran ls -l");
  ASSERT_NE(cell, std::string::npos) << screen;
  const auto output = screen.find("lexer.cpp", cell);
  ASSERT_NE(output, std::string::npos) << screen;
  EXPECT_LT(output, screen.find("Listed."));
}

// The first turn prints forty dots at a slow rate, which keeps it running while the test types two
// messages and a command into it.
TEST_F(ChatInTerminal, SteeringMidTurnAndAQueuedMessageAfter) {
  start("turn\n  rate 10\n  repeat 40 .\n  text \\ndone\\n\nturn\n  text second turn\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  tmux->keys("start");
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Working")) << tmux->screen();
  tmux->keys("go left");
  tmux->key("Enter");
  // Enter during a running turn sends `turn_steer` rather than a second `turn_start`, and the
  // message is also shown in the transcript.
  ASSERT_TRUE(requested("turn_steer go left"));
  ASSERT_TRUE(tmux->wait_for("→ go left")) << tmux->screen();
  // The next message goes into the turn the same way; a command waits for the turn's end.
  tmux->keys("then right");
  tmux->key("Enter");
  ASSERT_TRUE(requested("turn_steer then right"));
  tmux->keys("/model");
  tmux->key("Enter");
  // The notice is awaited before the turn's closing line, which shows that the command was held
  // back while the turn was still running.
  ASSERT_TRUE(tmux->wait_for("/model queued until the active turn finishes.")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  EXPECT_TRUE(requested("turn_start start"));
}

// Each turn ends in a long delay, so it cannot finish by itself before the key arrives. There are
// two turns, one for Escape and one for Ctrl+C.
TEST_F(ChatInTerminal, EscAndCtrlCInterruptTheTurn) {
  start("turn\n  text working\n  delay 20000\nturn\n  text again\n  delay 20000\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  tmux->keys("long one");
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("esc to interrupt")) << tmux->screen();
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("• cancelled")) << tmux->screen();
  EXPECT_TRUE(requested("turn_interrupt"));
  // An interrupted turn must not get the closing line of a finished one.
  EXPECT_EQ(tmux->screen().find("Worked for"), std::string::npos);
  tmux->keys("second");
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("esc to interrupt")) << tmux->screen();
  tmux->key("C-c");
  ASSERT_TRUE(tmux->wait_for_file(requests, "turn_start second"));
  // The first turn's `• cancelled` is still on the screen, so waiting for that text would succeed
  // at once. The loop counts the marks instead, every 50 milliseconds for up to a minute, until
  // there are two.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  size_t cancelled = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto s = tmux->screen();
    cancelled = 0;
    // Each search starts one byte past the last hit, so a mark is counted once and the loop ends
    // when none is left.
    for (size_t at = s.find("• cancelled"); at != std::string::npos; at = s.find("• cancelled", at + 1)) ++cancelled;
    if (cancelled == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(cancelled, 2u) << tmux->screen();
}

// The reply stands after the approval in the script, so it is expected only once the request has
// been answered.
TEST_F(ChatInTerminal, ApprovalAnsweredByKeys) {
  start("turn\n  approval a1 rm -rf build\n  text approved and done\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  tmux->keys("clean up");
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("rm -rf build")) << tmux->screen();
  // Enter with no other key answers the request, and the daemon's record must name the same id,
  // `a1`, that the script gave it.
  tmux->key("Enter");
  ASSERT_TRUE(requested("approval_respond a1")) << dovek_testing::read_file(requests);
  ASSERT_TRUE(tmux->wait_for("approved and done")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
}

TEST_F(ChatInTerminal, SideConversationRefusedKeepsTheQuestion) {
  start("");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  // This daemon opens no side threads: the error shows and the question is back in the composer.
  tmux->keys("/btw what is this");
  tmux->key("Enter");
  ASSERT_TRUE(requested("unserved")) << dovek_testing::read_file(requests);
  ASSERT_TRUE(tmux->wait_for("→ /btw what is this")) << tmux->screen();
}

// With the real binary and no saved login the chat never opens. The whole of stderr is compared,
// so any further output there would fail the test too.
TEST_F(ChatInTerminal, WithoutLoginTheSignInGateEndsTheChat) {
  start("", /*login=*/false);
  ASSERT_TRUE(tmux->wait_for("EXIT=1")) << tmux->screen();
  EXPECT_EQ(dovek_testing::read_file(home.path() / "stderr.txt"),
            "error: the account sign-in dialog is not available yet\n");
}

// `CHAT_DRIVER` stands in for the binary and brings a sign-in dialog answered by one key. After
// `y` the chat must open in the same run and be able to take a turn.
TEST_F(ChatInTerminal, WithoutLoginTheGateShowsTheSignInDialog) {
  start("turn\n  text signed in and going\\n\n", /*login=*/false, CHAT_DRIVER);
  ASSERT_TRUE(tmux->wait_for("sign-in dialog: ")) << tmux->screen();
  tmux->keys("y");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  tmux->keys("go");
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("signed in and going")) << tmux->screen();
}

// Declining with `n` is not an error: the status is 0 and stderr stays empty, unlike the run with
// the real binary, which ends with 1 and a message.
TEST_F(ChatInTerminal, ClosingTheSignInDialogEndsTheChatQuietly) {
  start("", /*login=*/false, CHAT_DRIVER);
  ASSERT_TRUE(tmux->wait_for("sign-in dialog: ")) << tmux->screen();
  tmux->keys("n");
  ASSERT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
  EXPECT_EQ(dovek_testing::read_file(home.path() / "stderr.txt"), "");
}

// The store is empty here, so the picker shows its empty text. Leaving it ends the program with
// status 0 instead of opening a new chat.
TEST_F(ChatInTerminal, ResumeOpensThePickerAndEscLeaves) {
  start("", /*login=*/true, VELMORA_BINARY, " resume");
  ASSERT_TRUE(tmux->wait_for("No saved sessions yet.")) << tmux->screen();
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
  EXPECT_EQ(dovek_testing::read_file(home.path() / "stderr.txt"), "");
}

// The session is saved before `start`, because the chat looks it up while it starts. The command
// line gives only the first six characters of the id.
TEST_F(ChatInTerminal, AResumedSessionShowsItsTranscriptUnderTheBanner) {
  const std::string id = "7f00aa11-c5d6-7e8f-9a0b-1c2d3e4f5a6b";
  save_session(home.path() / ".velmora", id, work);
  start("turn\n  text still here\\n\n", /*login=*/true, VELMORA_BINARY, " resume 7f00aa");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  // The daemon must be asked for the full id, which shows that the prefix `7f00aa` was resolved
  // before the request was sent.
  ASSERT_TRUE(requested("thread_resume " + id));
  ASSERT_TRUE(tmux->wait_for("The repo holds a parser.")) << tmux->screen();
  // The answer is the last item of the saved session, so a capture taken after it appears holds
  // the rest of the transcript too.
  auto screen = tmux->screen();
  const auto banner = screen.find("Velmora Dovek v0.1.116");
  const auto question = screen.find("what is in the repo");
  // This line is rebuilt from the stored call, whose arguments hold the command `ls`; no tool runs
  // in this test.
  const auto output = screen.find("• Ran ls");
  const auto answer = screen.find("The repo holds a parser.");
  ASSERT_NE(banner, std::string::npos) << screen;
  EXPECT_NE(screen.find("Remote control: "), std::string::npos) << screen;
  ASSERT_NE(question, std::string::npos) << screen;
  ASSERT_NE(output, std::string::npos) << screen;
  // Rising positions prove the layout: banner, question, tool cell, answer.
  EXPECT_LT(banner, question);
  EXPECT_LT(question, output);
  EXPECT_LT(output, answer);
  // The session goes on from there.
  tmux->keys("and now");
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("still here")) << tmux->screen();
}

// The id has six characters, enough for a prefix, so the failure is that nothing matches and not
// that the prefix is too short.
TEST_F(ChatInTerminal, ResumeOfAnUnknownSessionFails) {
  start("", /*login=*/true, VELMORA_BINARY, " resume abcdef");
  ASSERT_TRUE(tmux->wait_for("EXIT=1")) << tmux->screen();
  EXPECT_EQ(dovek_testing::read_file(home.path() / "stderr.txt"), "error: session not found: abcdef\n");
}

}  // namespace
}  // namespace velmora::cmd::chat
