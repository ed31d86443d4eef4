/*
 * Exercises the fake daemon at three levels: the script parser on plain text, a `Daemon` inside
 * the test process, and the built program as a child. The request tests share one handshake
 * helper, which proves that the socket is served and also causes the one request whose line the
 * requests file should hold. Each daemon gets a temporary directory of its own as state root, so
 * no socket or lock is shared between tests.
 */
#include "testing/fake_daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "dovek-protocol/v1/codec.h"
#include "testing/frame_client.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_testing::fake_daemon {
namespace {

namespace v1 = dovek_protocol::v1;
using ::testing::HasSubstr;

// Asks the daemon at `socket` to initialize; whether it answered so.
bool initialized(const std::filesystem::path& socket) {
  auto client = FrameClient::connect_unix(socket);
  if (!client) return false;
  v1::ClientFrame f;
  f.set_request().id = 1;
  f.request()->set_initialize_request().client = v1::ClientInfo{.name = "velmora-tui", .version = "1"};
  // The encoded frame starts with its 4-byte length; substr(4) passes on only the protobuf body.
  if (!client->write_frame(v1::encode_frame(f).value().substr(4))) return false;
  auto body = client->read_frame();
  if (!body) return false;
  auto reply = v1::decode_server_frame(*body);
  // A frame of another kind, or a response with another content, counts as not initialized.
  return reply && reply->response() && reply->response()->initialize_response();
}

TEST(FakeDaemonScript, ReadsTurnsAndTheirSteps) {
  // Escapes pass two readers: `chunk\\n\n` reaches the parser as a backslash and an n, then the
  // real newline that ends the line. Likewise `\\x41\\\\` arrives as `\x41\\` and is read as `A\`.
  auto parsed = parse(
      "# a comment\n"
      "version 9.9.9\n"
      "resume-error gone\n"
      "turn\n"
      "  rate 500\n"
      "  repeat 3 chunk\\n\n"
      "  approval a1 rm -rf build\n"
      "  fail 1 sign in\n"
      "turn\n"
      "  text \\x41\\\\\n"
      "  drop\n"
      "  detach Desktop\n"
      "  hold main\n");
  ASSERT_TRUE(parsed.script) << parsed.error;
  const auto& s = *parsed.script;
  EXPECT_EQ(s.version, "9.9.9");
  EXPECT_EQ(s.resume_error, "gone");
  ASSERT_EQ(s.turns.size(), 2u);
  ASSERT_EQ(s.turns[0].steps.size(), 4u);
  EXPECT_EQ(s.turns[0].steps[1].kind, Step::Kind::Repeat);
  EXPECT_EQ(s.turns[0].steps[1].count, 3u);
  EXPECT_EQ(s.turns[0].steps[1].text, "chunk\n");
  // Only the first word is the id; the rest of the line, spaces included, is the command.
  EXPECT_EQ(s.turns[0].steps[2].id, "a1");
  EXPECT_EQ(s.turns[0].steps[2].text, "rm -rf build");
  EXPECT_EQ(s.turns[0].steps[3].count, 1u);
  EXPECT_EQ(s.turns[1].steps[0].text, "A\\");
  // Parsing goes on after a step that closes the connection, so later steps of the turn are kept.
  EXPECT_EQ(s.turns[1].steps[1].kind, Step::Kind::Drop);
  EXPECT_EQ(s.turns[1].steps[2].kind, Step::Kind::Detach);
  EXPECT_EQ(s.turns[1].steps[2].text, "Desktop");
  EXPECT_EQ(s.turns[1].steps[3].kind, Step::Kind::Hold);
  EXPECT_EQ(s.turns[1].steps[3].text, "main");
}

TEST(FakeDaemonScript, ReadsTheHistoryAndTheShellListError) {
  auto parsed = parse(
      "history first\\n\n"
      "history second\n"
      "history-piece 5\n"
      "shell-list-error no shells here\n");
  ASSERT_TRUE(parsed.script) << parsed.error;
  EXPECT_EQ(parsed.script->history, (std::vector<std::string>{"first\n", "second"}));
  EXPECT_EQ(parsed.script->history_piece, 5u);
  EXPECT_EQ(parsed.script->shell_list_error, "no shells here");
  EXPECT_EQ(parse("history-piece many\n").error, "line 1: not a number: many");
}

TEST(FakeDaemonScript, NamesTheLineItCannotRead) {
  const std::pair<const char*, const char*> cases[] = {
      {"text early\n", "line 1: a step before the first turn"},
      {"turn\n  repeat x y\n", "line 2: not a number: x"},
      {"turn\n  rate 0\n", "line 2: a rate of 0"},
      {"turn\n  approval\n", "line 2: an id is needed"},
      {"turn\n  hold\n", "line 2: hold <name>"},
      {"turn\n\n  wobble\n", "line 3: unknown step wobble"},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parse(text);
    // One bad line leaves no script at all, even when the lines before it were good.
    EXPECT_FALSE(parsed.script) << text;
    EXPECT_EQ(parsed.error, error) << text;
  }
}

TEST(FakeDaemonRequests, AreWrittenOneLineEach) {
  TempDir dir;
  Daemon daemon(Options{.state_root = dir.path(), .script = {}, .record = std::nullopt, .requests = dir.path() / "r"});
  ASSERT_TRUE(initialized(daemon.socket()));
  // Read right after the reply, so the line has to be written before the answer goes out.
  EXPECT_EQ(read_file(dir.path() / "r"), "initialize velmora-tui\n");
  EXPECT_EQ(daemon.requests_error(), std::nullopt);
}

// A requests file that cannot be written (here under a regular file, as on a full disk) is told,
// and the answers stay as scripted.
TEST(FakeDaemonRequests, AFileThatCannotBeWrittenIsToldInProcess) {
  TempDir dir;
  // A path below a regular file cannot be opened even by root, which permission bits would not
  // ensure.
  write_file(dir.path() / "plain", "x");
  Daemon daemon(
      Options{.state_root = dir.path(), .script = {}, .record = std::nullopt, .requests = dir.path() / "plain" / "r"});
  ::testing::internal::CaptureStderr();
  // Nothing may return between capture and release, so the result is kept and checked afterwards.
  const bool answered = initialized(daemon.socket());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(answered);
  ASSERT_TRUE(daemon.requests_error());
  EXPECT_THAT(*daemon.requests_error(),
              HasSubstr("the requests file " + (dir.path() / "plain" / "r").string() + " could not be written"));
  EXPECT_THAT(err, HasSubstr("fake daemon: " + *daemon.requests_error()));
}

TEST(FakeDaemonRequests, AFileThatCannotBeWrittenFailsTheProgram) {
  TempDir dir;
  // An empty script is valid: it has no turns, and a handshake needs none.
  write_file(dir.path() / "script", "");
  write_file(dir.path() / "plain", "x");
  const auto socket = dir.path() / "app-server" / "control.sock";
  auto daemon =
      FrameClient::spawn({FAKE_DAEMON_BINARY, "--state-root", dir.path().string(), "--script",
                          (dir.path() / "script").string(), "--requests", (dir.path() / "plain" / "r").string()},
                         {}, dir.path() / "daemon.err");
  // The socket appears only once it listens.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(socket); }));
  // This request's line is the write that fails. EXPECT rather than ASSERT, so that the child is
  // still signalled and waited for.
  EXPECT_TRUE(initialized(socket));
  ::kill(daemon.pid(), SIGTERM);
  // Without the failed write a SIGTERM ends in 0; usage errors give 2.
  EXPECT_EQ(daemon.wait_exit(), 1);
  EXPECT_THAT(read_file(dir.path() / "daemon.err"), HasSubstr("could not be written"));
}

}  // namespace
}  // namespace dovek_testing::fake_daemon
