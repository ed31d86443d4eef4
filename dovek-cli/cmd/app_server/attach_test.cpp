// `velmora app-server attach` of the real program, following a session that another client runs
// on the real daemon, against a fake model gateway; and with --host, a session on the daemon of
// another home reached through stand-ins for both sides of the relay.

#include "dovek-cli/cmd/app_server/attach.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "async/runtime.h"
#include "daemon-link/fake_daemon_testing.h"
#include "dovek-cli/cmd/app_server/frame_server_testing.h"
#include "dovek-cli/cmd/chat_stream_testing.h"
#include "dovek-remote/control.h"
#include "dovek-remote/fake_host_service_testing.h"
#include "dovek-remote/fake_relay_testing.h"
#include "formats/json_value.h"
#include "fs/file.h"
#include "fs/unix_socket.h"
#include "testing/block_on.h"
#include "testing/fake_gateway.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"

namespace velmora::cmd::app_server::attach {
namespace {

namespace v1 = dovek_protocol::v1;
using chat_stream::answer;
using chat_stream::calls_tool;
using chat_stream::finish;
using chat_stream::text;
using chat_stream::tool_call;
using daemon_testing::FrameDaemon;
using dovek_formats::json::Object;
using dovek_testing::GatewayReply;

// The attach process: what it printed so far, read on demand.
class Attached {
 public:
  Attached(std::vector<std::string> args, const dovek_testing::TempHome& home)
      : home_(home),
        client_(dovek_testing::FrameClient::spawn(std::move(args), daemon_testing::child_env(home.home()),
                                                  home.home() / "attach.err")) {}
  void type(std::string_view line) { ASSERT_TRUE(client_.write_raw(line)); }
  void close_input() { client_.close_output(); }
  // Reads until `wanted` has been printed (true) or 30 s passed or the output ended (false).
  bool wait_for(std::string_view wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.find(wanted) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{client_.read_fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(client_.read_fd(), buf, sizeof buf);
      if (n <= 0) return out.find(wanted) != std::string::npos;
      out.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  std::optional<int> exit_status() { return client_.wait_exit(std::chrono::seconds(30)); }
  std::string err() const { return dovek_testing::read_file(home_.home() / "attach.err"); }

  std::string out;

 private:
  const dovek_testing::TempHome& home_;
  dovek_testing::FrameClient client_;
};

void write_config(const dovek_testing::TempHome& home, const dovek_testing::FakeGateway& gateway) {
  std::filesystem::create_directories(home.state_root());
  std::ofstream(home.state_root() / "config.toml")
      << "default_model_provider = \"local\"\ndefault_model = \"llama3\"\n[model_providers.local]\n"
      << "kind = \"ollama\"\nbase_url = \"" << gateway.base_url() << "\"\n"
      << "[model_context_windows]\n\"local/llama3\" = 32000\n";
}

// The daemon on `home` and another client of it that started one session in the home folder.
struct OwnedSession {
  explicit OwnedSession(const dovek_testing::TempHome& home) : daemon(home), owner(daemon.connect()) {
    EXPECT_TRUE(owner.initialize());
    v1::Request start;
    start.id = 2;
    start.set_thread_start_request().cwd = home.home().string();
    auto started = owner.call(start);
    EXPECT_TRUE(started && started->thread_info()) << daemon.log();
    if (started && started->thread_info()) info = *started->thread_info();
  }
  // The session asks before each tool runs.
  bool ask_before_tools() {
    v1::Request ask;
    ask.id = 3;
    auto& update = ask.set_thread_settings_update_request();
    update.thread_id = info.thread_id;
    update.permission_mode = v1::PermissionMode{1};
    return owner.call(ask).has_value();
  }

  FrameDaemon daemon;
  daemon_testing::FrameServer owner;
  v1::ThreadInfo info;
};

// Another client opens the session in Ask mode; attach follows it, sends a message, is shown the
// command's approval in full, approves it, sees the command's result and the end of the turn,
// and leaves with the session still there for the other client.
TEST(AttachTest, FollowsAnotherClientsSessionAndAnswersItsApproval) {
  dovek_testing::FakeGateway gateway;
  gateway.answer_aside("Generate a session title", answer(R"({"title":"T"})"));
  gateway.push_chat(GatewayReply::sse(
      {text("Let me \x1b]0;title\x07run it."),
       tool_call(0, "call-1", "shell", Object{{"command", "printf 'hi\x1b[31m there'"}}), finish("tool_calls")}));
  gateway.push_chat(answer("All done."));

  dovek_testing::TempHome home;
  write_config(home, gateway);
  FrameDaemon daemon(home);
  daemon_testing::FrameServer owner = daemon.connect();
  ASSERT_TRUE(owner.initialize());
  v1::Request start;
  start.id = 2;
  start.set_thread_start_request().cwd = home.home().string();
  auto started = owner.call(start);
  ASSERT_TRUE(started && started->thread_info()) << daemon.log();
  const v1::ThreadInfo info = *started->thread_info();
  v1::Request ask;
  ask.id = 3;
  auto& update = ask.set_thread_settings_update_request();
  update.thread_id = info.thread_id;
  update.permission_mode = v1::PermissionMode{1};
  ASSERT_TRUE(owner.call(ask));

  Attached attach({VELMORA_BINARY, "app-server", "attach", "--session", info.session_id}, home);
  const std::string opening = "Session " + info.session_id + " in " + info.cwd +
                              " (llama3).\nType a message. /stop interrupts the turn; /quit leaves, and the session "
                              "keeps running.\n";
  ASSERT_TRUE(attach.wait_for(opening)) << attach.out << attach.err();
  EXPECT_EQ(attach.out, opening);
  attach.type("  \r\n");  // ignored
  attach.type("run the greeting\r\n");
  ASSERT_TRUE(attach.wait_for("  approve? [y/N]\n")) << attach.out << attach.err() << daemon.log();
  EXPECT_EQ(attach.out,
            opening + "\n· turn started\nLet me run it.\n? approval needed: use a tool\n  tool: shell\n  folder: " +
                home.home().string() + "\n  input: {\"command\":\"printf 'hi\\u001b[31m there'\"}\n  approve? [y/N]\n");
  EXPECT_EQ(attach.out.find('\x1b'), std::string::npos);
  attach.type("Y\n");
  ASSERT_TRUE(attach.wait_for("\n· done\n")) << attach.out << attach.err();
  EXPECT_NE(attach.out.find("\n▸ shell {\"command\":\"printf 'hi\\u001b[31m there'\"}\n  Ran hi [31m there"),
            std::string::npos)
      << attach.out;
  EXPECT_NE(attach.out.find("All done.\n· done\n"), std::string::npos) << attach.out;
  EXPECT_EQ(attach.out.find('\x1b'), std::string::npos);
  attach.type("/quit\n");
  EXPECT_EQ(attach.exit_status(), 0) << attach.err();

  // Leaving kept the session: a second attach resumes it live.
  Attached again({VELMORA_BINARY, "app-server", "attach", "--session", info.session_id}, home);
  EXPECT_TRUE(again.wait_for(opening)) << again.out << again.err();
  again.close_input();
  EXPECT_EQ(again.exit_status(), 0) << again.err();
}

// A side conversation another client opened is a session attach can follow and ask in.
TEST(AttachTest, AsksInASideConversationAnotherClientOpened) {
  dovek_testing::FakeGateway gateway;
  gateway.answer_aside("Generate a session title", answer(R"({"title":"T"})"));
  gateway.answer_memory_aside();
  gateway.push_chat(answer("main answer"));
  gateway.push_chat(answer("side answer"));
  dovek_testing::TempHome home;
  write_config(home, gateway);
  FrameDaemon daemon(home);
  daemon_testing::FrameServer owner = daemon.connect();
  ASSERT_TRUE(owner.initialize());
  auto info = owner.start_thread(home.home());
  ASSERT_TRUE(info) << daemon.log();
  auto turn = owner.start_turn(3, info->thread_id, "3c2b1a0f-9e8d-4c7b-8a6f-5e4d3c2b1a01", "hello");
  ASSERT_TRUE(turn && turn->turn_start_response());
  ASSERT_TRUE(owner.notification([](const v1::Notification& n) { return n.turn_completed() != nullptr; }));
  v1::Request open;
  open.id = 4;
  open.set_thread_side_open_request().thread_id = info->thread_id;
  auto side = owner.call(open);
  ASSERT_TRUE(side && side->thread_info()) << (side && side->error() ? side->error()->message : daemon.log());

  Attached attach({VELMORA_BINARY, "app-server", "attach", "--session", side->thread_info()->session_id}, home);
  ASSERT_TRUE(attach.wait_for("Type a message")) << attach.out << attach.err();
  attach.type("aside\n");
  ASSERT_TRUE(attach.wait_for("\n· turn started\nside answer\n· done\n")) << attach.out << attach.err();
  attach.close_input();
  EXPECT_EQ(attach.exit_status(), 0) << attach.err();
}

// Any answer but y or Y declines; with no approval pending a "y" is a message of its own, whose
// failed turn is told without ending the chat; the end of standard input leaves without an error.
TEST(AttachTest, DeclinesOnAnyOtherAnswerAndLeavesAtTheEndOfInput) {
  dovek_testing::FakeGateway gateway;
  gateway.answer_aside("Generate a session title", answer(R"({"title":"T"})"));
  gateway.push_chat(calls_tool("call-1", "shell", Object{{"command", "touch made"}}));
  gateway.push_chat(answer("Skipped."));
  dovek_testing::TempHome home;
  write_config(home, gateway);
  OwnedSession session(home);
  ASSERT_TRUE(session.ask_before_tools());

  Attached attach({VELMORA_BINARY, "app-server", "attach", "--session", session.info.session_id}, home);
  ASSERT_TRUE(attach.wait_for("keeps running.\n")) << attach.err();
  attach.type("make a file\n");
  ASSERT_TRUE(attach.wait_for("approve? [y/N]\n")) << attach.out << attach.err();
  attach.type("yes\n");
  ASSERT_TRUE(attach.wait_for("\n· done\n")) << attach.out << attach.err();
  EXPECT_FALSE(std::filesystem::exists(home.home() / "made"));
  attach.type("y\n");  // no approval pending: a message of its own
  ASSERT_TRUE(attach.wait_for("\n! turn failed: ")) << attach.out;
  attach.close_input();
  EXPECT_EQ(attach.exit_status(), 0) << attach.err();
}

// A process left running is shown by its title: the two lines its result ends with are the
// runner's notice for the model.
TEST(AttachTest, LeavesOutTheLinesOfAResultMeantForTheModel) {
  dovek_testing::FakeGateway gateway;
  gateway.answer_aside("Generate a session title", answer(R"({"title":"T"})"));
  gateway.push_chat(calls_tool("call-1", "shell", Object{{"command", "sleep 30"}, {"yield_time_ms", 250}}));
  gateway.push_chat(answer("Left running."));
  dovek_testing::TempHome home;
  write_config(home, gateway);
  OwnedSession session(home);
  Attached attach({VELMORA_BINARY, "app-server", "attach", "--session", session.info.session_id}, home);
  ASSERT_TRUE(attach.wait_for("keeps running.\n")) << attach.err();
  attach.type("start it\n");
  ASSERT_TRUE(attach.wait_for("\n· done\n")) << attach.out << attach.err();
  EXPECT_NE(attach.out.find("\n  Started \n"), std::string::npos) << attach.out;
  EXPECT_EQ(attach.out.find("Process running with session ID"), std::string::npos) << attach.out;
  attach.close_input();
  EXPECT_EQ(attach.exit_status(), 0) << attach.err();
}

// The answer's text is made inert across its deltas: a sequence cut between two of them leaves
// no tail of its own as text.
TEST(AttachTest, ASequenceSplitAcrossDeltasLeavesNoTail) {
  dovek_testing::FakeGateway gateway;
  gateway.answer_aside("Generate a session title", answer(R"({"title":"T"})"));
  gateway.push_chat(GatewayReply::sse(
      {text("Colour \x1b[3"), text("1mred\x1b[0m, title \x1b]0;pw"), text("ned\x07gone."), finish("stop")}));
  dovek_testing::TempHome home;
  write_config(home, gateway);
  OwnedSession session(home);
  Attached attach({VELMORA_BINARY, "app-server", "attach", "--session", session.info.session_id}, home);
  ASSERT_TRUE(attach.wait_for("keeps running.\n")) << attach.err();
  attach.type("paint it\n");
  ASSERT_TRUE(attach.wait_for("\n· done\n")) << attach.out << attach.err();
  EXPECT_NE(attach.out.find("\n· turn started\nColour red, title gone.\n· done\n"), std::string::npos) << attach.out;
  EXPECT_EQ(attach.out.find('\x1b'), std::string::npos);
  attach.close_input();
  EXPECT_EQ(attach.exit_status(), 0) << attach.err();
}

// A daemon that answers with errors: a refused open ends the command, a refused message is told
// and the chat goes on.
TEST(AttachTest, ErrorRepliesOfTheDaemon) {
  dovek_testing::TempHome home;
  std::filesystem::create_directories(home.state_root());
  auto daemon =
      std::make_unique<dovek_daemon_link::fake::FakeDaemon>(dovek_daemon_link::DaemonPaths::create(home.state_root()),
                                                            dovek_daemon_link::fake::DaemonSpec{.version = "0.1.116"});
  {
    Attached refused({VELMORA_BINARY, "app-server", "attach", "--cwd", home.home().string()}, home);
    EXPECT_EQ(refused.exit_status(), 1);
    EXPECT_EQ(refused.err(), "error: the fake daemon does not serve this\n");
  }
  Attached attach({VELMORA_BINARY, "app-server", "attach", "--session", "0b7d3f5e-2a41-4c8e-9f10-6d2b8a7c5e34"}, home);
  ASSERT_TRUE(attach.wait_for("keeps running.\n")) << attach.err();
  attach.type("hello\n");
  ASSERT_TRUE(attach.wait_for("\n! the fake daemon does not serve this\n")) << attach.out << attach.err();
  attach.type("/stop\n");
  ASSERT_TRUE(attach.wait_for("serve this\n\n! the fake daemon does not serve this\n")) << attach.out;
  attach.close_input();
  EXPECT_EQ(attach.exit_status(), 0) << attach.err();
  {
    Attached missing({VELMORA_BINARY, "app-server", "attach", "--cwd", (home.home() / "gone").string()}, home);
    EXPECT_EQ(missing.exit_status(), 1);
    EXPECT_EQ(missing.err(),
              "error: " + (home.home() / "gone").string() + " does not exist: No such file or directory\n");
  }
  Attached dropped({VELMORA_BINARY, "app-server", "attach", "--session", "0b7d3f5e-2a41-4c8e-9f10-6d2b8a7c5e34"}, home);
  ASSERT_TRUE(dropped.wait_for("keeps running.\n")) << dropped.err();
  daemon.reset();
  EXPECT_EQ(dropped.exit_status(), 1);
  EXPECT_EQ(dropped.err(), "error: The session closed the connection\n");
}

// A refusal's text comes from the daemon, perhaps another machine's: it is told without the
// controls it holds.
TEST(AttachTest, ARefusalIsToldWithoutTerminalControls) {
  dovek_testing::TempHome home;
  std::filesystem::create_directories(home.state_root());
  dovek_daemon_link::fake::FakeDaemon daemon(
      dovek_daemon_link::DaemonPaths::create(home.state_root()),
      dovek_daemon_link::fake::DaemonSpec{.version = "0.1.116",
                                          .refusal = "refused\x1b]0;owned\x07 \x1b[2J\x1b[31mhere\x1b[0m\x07\r"});
  Attached attach({VELMORA_BINARY, "app-server", "attach", "--session", "0b7d3f5e-2a41-4c8e-9f10-6d2b8a7c5e34"}, home);
  ASSERT_TRUE(attach.wait_for("keeps running.\n")) << attach.err();
  attach.type("hello\n");
  ASSERT_TRUE(attach.wait_for("\n! refused here\n")) << attach.out << attach.err();
  attach.close_input();
  EXPECT_EQ(attach.exit_status(), 0) << attach.err();
  EXPECT_EQ(attach.out.find('\x1b'), std::string::npos) << attach.out;
}

// The opening line's session, folder and model come from the daemon, perhaps another machine's,
// and the folder from a saved transcript: they are told without the controls they hold.
TEST(AttachTest, TheOpeningLineIsToldWithoutTerminalControls) {
  dovek_testing::TempHome home;
  std::filesystem::create_directories(home.state_root());
  v1::ThreadInfo opened{.thread_id = "thread-1",
                        .session_id = "0b7d3f5e\x1b]0;owned\x07",
                        .cwd = "/work/\x1b[2J\x1b[31mred\x1b[0m\r",
                        .settings = std::nullopt,
                        .viewer_token = std::nullopt};
  opened.settings.emplace().model = "llama3\x1b[1A\x07";
  dovek_daemon_link::fake::FakeDaemon daemon(
      dovek_daemon_link::DaemonPaths::create(home.state_root()),
      dovek_daemon_link::fake::DaemonSpec{.version = "0.1.116", .resumed = opened});
  Attached attach({VELMORA_BINARY, "app-server", "attach", "--session", "0b7d3f5e-2a41-4c8e-9f10-6d2b8a7c5e34"}, home);
  ASSERT_TRUE(attach.wait_for("keeps running.\n")) << attach.err();
  attach.close_input();
  EXPECT_EQ(attach.exit_status(), 0) << attach.err();
  EXPECT_EQ(attach.out,
            "Session 0b7d3f5e in /work/red (llama3).\nType a message. /stop interrupts the turn; /quit leaves, and the "
            "session keeps running.\n");
}

// A line the daemon cannot be sent is told with a "!" line and the chat goes on: the next message
// still reaches the daemon (whose refusal is told), and the end of input or /quit still leaves.
TEST(AttachTest, LinesThatCannotBeSentAreToldAndTheChatGoesOn) {
  dovek_testing::TempHome home;
  std::filesystem::create_directories(home.state_root());
  dovek_daemon_link::fake::FakeDaemon daemon(dovek_daemon_link::DaemonPaths::create(home.state_root()),
                                             dovek_daemon_link::fake::DaemonSpec{.version = "0.1.116"});
  const std::string not_text = "\n! That line is not UTF-8 text, so it was not sent\n";
  const std::string too_large = "\n! That request is larger than one message to the Dovek server may be\n";
  const std::string refused = "\n! the fake daemon does not serve this\n";
  struct Case {
    const char* name;
    std::string typed;
    bool close_input;
    std::string shown;
  } cases[] = {
      {"latin-1 word", "caf\xe9\nhello\n", true, not_text + refused},
      {"lone byte, then quit", "\xff\nhello\n/quit\n", false, not_text + refused},
      {"unfinished lone byte", "hello\n\xff", true, refused + not_text},
      {"1 MiB line", std::string(1 << 20, 'a') + "\nhello\n", true, too_large + refused},
      {"16 MiB line, unfinished", "hello\n" + std::string(16 << 20, 'a'), true, refused + too_large},
  };
  for (const auto& c : cases) {
    Attached attach({VELMORA_BINARY, "app-server", "attach", "--session", "0b7d3f5e-2a41-4c8e-9f10-6d2b8a7c5e34"},
                    home);
    ASSERT_TRUE(attach.wait_for("keeps running.\n")) << c.name << attach.err();
    const size_t opening = attach.out.size();
    attach.type(c.typed);
    if (c.close_input) attach.close_input();
    EXPECT_EQ(attach.exit_status(), 0) << c.name << attach.err();
    attach.wait_for(c.shown);
    EXPECT_EQ(attach.out.substr(opening), c.shown) << c.name;
    EXPECT_EQ(attach.err(), "") << c.name;
  }
}

// Input is cut at line feeds however it arrives; a line longer than the limit is told once and
// its bytes are not kept.
TEST(InputLinesTest, CutsLinesAndDropsTheOnesTooLongToSend) {
  using Item = InputLines::Item;
  const auto line = [](std::string text) { return Item(InputLines::Line{std::move(text)}); };
  const auto text_of = [](const Item& item) {
    const auto* l = std::get_if<InputLines::Line>(&item);
    return l ? "line " + l->text : std::string("too long");
  };
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<Item> lines;  // the last one from the end of input
  };
  const Case cases[] = {
      {"two in one read", {"ab\ncd\n"}, {line("ab\n"), line("cd\n")}},
      {"split over reads", {"a", "b\nc", "d"}, {line("ab\n"), line("cd")}},
      {"empty lines", {"\n\n"}, {line("\n"), line("\n")}},
      {"at the limit, unfinished", {"abcd"}, {line("abcd")}},
      {"at the limit with its line feed", {"abcd\n"}, {line("abcd\n")}},
      {"one over", {"abcde\nok\n"}, {InputLines::TooLong{}, line("ok\n")}},
      {"over across reads", {"abc", "de", "fgh", "\nok"}, {InputLines::TooLong{}, line("ok")}},
      {"over at the end of input", {"ok\nabcdefgh"}, {line("ok\n"), InputLines::TooLong{}}},
  };
  for (const auto& c : cases) {
    InputLines lines(4);
    std::vector<std::string> got;
    for (const auto& r : c.reads)
      for (const auto& item : lines.feed(r)) got.push_back(text_of(item));
    if (auto last = lines.finish()) got.push_back(text_of(*last));
    std::vector<std::string> want;
    for (const auto& item : c.lines) want.push_back(text_of(item));
    EXPECT_EQ(got, want) << c.name;
  }

  // 64 MiB without a line feed, read by read as standard input comes: at most the limit is kept.
  InputLines big(1 << 20);
  const std::string read(8192, 'a');
  size_t most = 0;
  for (int i = 0; i < 8192; ++i) {
    EXPECT_TRUE(big.feed(read).empty());
    most = std::max(most, big.held());
  }
  EXPECT_LE(most, size_t{1} << 20);
  EXPECT_EQ(big.held(), 0u);
  auto last = big.finish();
  ASSERT_TRUE(last);
  EXPECT_TRUE(std::holds_alternative<InputLines::TooLong>(*last));
}

// Standard input that cannot be read ends the command, saying so.
TEST(AttachTest, AReadErrorEndsTheCommand) {
  dovek_testing::TempHome home;
  std::filesystem::create_directories(home.state_root());
  dovek_daemon_link::fake::FakeDaemon daemon(dovek_daemon_link::DaemonPaths::create(home.state_root()),
                                             dovek_daemon_link::fake::DaemonSpec{.version = "0.1.116"});
  const std::string err = (home.home() / "attach.err").string();
  const std::string cmd = "env -i PATH=/usr/bin:/bin HOME='" + home.home().string() + "' '" + VELMORA_BINARY +
                          "' app-server attach --session 0b7d3f5e-2a41-4c8e-9f10-6d2b8a7c5e34 >/dev/null 2>'" + err +
                          "' <'" + home.home().string() + "'";
  const int raw = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  EXPECT_EQ(dovek_testing::read_file(err), "error: Could not read standard input: Is a directory (os error 21)\n");
}

// A socket that takes the connection and never answers: the handshake is given up on within its
// limit, and the command ends with the reason.
TEST(AttachTest, ADaemonThatNeverAnswersEndsTheCommand) {
  dovek_testing::TempHome home;
  const auto paths = dovek_daemon_link::DaemonPaths::create(home.state_root());
  std::filesystem::create_directories(paths.control_socket.parent_path());
  auto listener = dovek_fs::unix_socket::listen(paths.control_socket, 0600);
  ASSERT_TRUE(listener) << listener.error().message();
  const dovek_fs::file::Fd held(*listener);
  const std::string err = (home.home() / "attach.err").string();
  const std::string cmd = "env -i PATH=/usr/bin:/bin HOME='" + home.home().string() + "' '" + VELMORA_BINARY +
                          "' app-server attach --session 0b7d3f5e-2a41-4c8e-9f10-6d2b8a7c5e34 >/dev/null 2>'" + err +
                          "' </dev/null";
  const int raw = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  EXPECT_EQ(dovek_testing::read_file(err), "error: the Dovek daemon did not answer\n");
}

TEST(AttachTest, FoldersAndHostsAreCheckedBeforeAnySessionOpens) {
  velmora_program::AttachArgs remote{.host = "studio", .cwd = std::nullopt, .session = std::nullopt};
  auto refused = session_folder(remote);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "--cwd names the folder on the other machine");
  remote.cwd = "relative/there";
  EXPECT_EQ(session_folder(remote).value_or(""), "relative/there");

  dovek_testing::TempHome home;
  velmora_program::AttachArgs missing{.host = std::nullopt, .cwd = home.home() / "absent", .session = std::nullopt};
  auto gone = session_folder(missing);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().display().starts_with((home.home() / "absent").string() + " does not exist"))
      << gone.error().display();

  // The daemon takes folder names as UTF-8 text only; sent, this one would never be answered.
  std::filesystem::create_directories(home.home() / "caf\xe9");
  velmora_program::AttachArgs latin{.host = std::nullopt, .cwd = home.home() / "caf\xe9", .session = std::nullopt};
  auto unsendable = session_folder(latin);
  ASSERT_FALSE(unsendable);
  EXPECT_EQ(unsendable.error().display(),
            std::filesystem::canonical(home.home()).string() +
                "/caf\uFFFD cannot be sent to the Dovek daemon: its name is not UTF-8 text");
}

// Both sides of the relay: the viewers' host service, whose streams are carried to the serve
// stream of the machine enrolled at the hosts' side, and the machine's frames back.
class RelayBridge {
 public:
  RelayBridge() {
    namespace hv1 = dovek_hosts_protocol::v1;
    hv1::Host studio;
    studio.host_id = "host-1";  // the id the hosts' side enrols every machine under
    studio.name = "Studio";
    studio.online = true;
    hv1::Host attic;
    attic.host_id = "host-2";
    attic.name = "Attic";
    viewers.set_hosts({studio, attic});
    viewers.on_attach([this](const hv1::AttachRequest& r, const auto& stream) {
      hv1::AttachResponse opened;
      opened.set_opened();
      stream->event(opened);
      {
        std::lock_guard lock(mu_);
        streams_[r.stream_id] = stream;
      }
      hv1::ServeResponse open;
      open.set_open().stream_id = r.stream_id;
      hosts.send(open);
    });
    viewers.on_send([this](const hv1::SendRequest& r) {
      hv1::ServeResponse frame;
      auto& f = frame.set_frame();
      f.stream_id = r.stream_id;
      f.seq = r.seq;
      f.frame = r.frame;
      hosts.send(frame);
    });
    pump_ = std::thread([this] {
      size_t seen = 0;
      while (!stop_) {
        auto got = hosts.received();
        for (; seen < got.size(); ++seen) {
          const auto* f = got[seen].frame();
          if (!f) continue;
          std::lock_guard lock(mu_);
          if (auto it = streams_.find(f->stream_id); it != streams_.end()) it->second->frame(f->seq, f->frame);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~RelayBridge() {
    stop_ = true;
    pump_.join();
  }

  dovek_remote::relay_testing::FakeRelay hosts;
  dovek_remote::relay_testing::FakeHostService viewers;

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<dovek_remote::relay_testing::FakeHostService::Stream>> streams_;
  std::atomic<bool> stop_ = false;
  std::thread pump_;
};

int velmora_in(const dovek_testing::TempHome& home, const std::string& args) {
  const std::string cmd = "env -i PATH=/usr/bin:/bin HOME='" + home.home().string() + "' '" + VELMORA_BINARY + "' " +
                          args + " >/dev/null 2>>'" + (home.home() / "commands.err").string() + "' </dev/null";
  return WEXITSTATUS(std::system(cmd.c_str()));
}

// The machine named by --host, another home: its daemon, with remote control on at the hosts'
// side of the relay, runs the sessions that this home reaches through the viewers' side.
class RemoteMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway.answer_aside("Generate a session title", answer(R"({"title":"T"})"));
    write_config(studio, gateway);
    std::ofstream(studio.state_root() / "config.toml", std::ios::app)
        << "[development]\nmanaged_agents_url = \"" << relay.hosts.url() << "\"\n";
    dovek_testing::write_login(studio.state_root());
    ASSERT_EQ(velmora_in(studio, "app-server start"), 0) << dovek_testing::read_file(studio.home() / "commands.err");
    ASSERT_EQ(velmora_in(studio, "remote-control on --name Studio"), 0)
        << dovek_testing::read_file(studio.home() / "commands.err");
    std::filesystem::create_directories(home.state_root());
    std::ofstream(home.state_root() / "config.toml")
        << "[development]\nmanaged_agents_url = \"" << relay.viewers.url() << "\"\n";
    dovek_testing::write_login(home.state_root());
  }
  void TearDown() override {
    dovek_daemon_link::fake::stop_daemon(dovek_daemon_link::DaemonPaths::create(studio.state_root()));
  }

  RelayBridge relay;
  dovek_testing::FakeGateway gateway;
  dovek_testing::TempHome studio;
  dovek_testing::TempHome home;
};

// This home only lists the machines, attaches and chats; the machine keeps the session.
TEST_F(RemoteMachineTest, ChatsWithASessionOnAnotherMachineThroughTheRelay) {
  gateway.push_chat(answer("Hello from the studio."));
  Attached attach({VELMORA_BINARY, "app-server", "attach", "--host", "Studio", "--cwd", studio.home().string()}, home);
  ASSERT_TRUE(attach.wait_for("keeps running.\n")) << attach.out << attach.err();
  EXPECT_TRUE(attach.out.starts_with("Session ")) << attach.out;
  EXPECT_NE(attach.out.find(" in " + std::filesystem::canonical(studio.home()).string() + " (llama3).\n"),
            std::string::npos)
      << attach.out;
  attach.type("hello there\n");
  ASSERT_TRUE(attach.wait_for("\n· done\n")) << attach.out << attach.err();
  EXPECT_NE(attach.out.find("\n· turn started\nHello from the studio."), std::string::npos) << attach.out;
  attach.type("/quit\n");
  EXPECT_EQ(attach.exit_status(), 0) << attach.err();

  // One stream, under a fresh id; the attach did not close it.
  auto attaches = relay.viewers.attaches();
  ASSERT_EQ(attaches.size(), 1u);
  EXPECT_EQ(attaches[0].host_id, "host-1");
  EXPECT_EQ(attaches[0].stream_id.size(), 36u);
  EXPECT_TRUE(relay.viewers.closes().empty());
}

class AnyToken final : public dovek_runtime::credentials::CredentialProvider {
 public:
  [[nodiscard]] dovek_async::Async<std::expected<dovek_runtime::credentials::AccessCredential, dovek_runtime::Error>>
  credential(std::optional<std::string>) const override {
    co_return dovek_runtime::credentials::AccessCredential{
        .token = "tok", .account = "issuer\nsub", .expires_at = std::nullopt};
  }
  [[nodiscard]] dovek_async::Async<std::expected<void, dovek_runtime::Error>> drain() const override {
    co_return std::expected<void, dovek_runtime::Error>{};
  }
  std::optional<std::string> signed_in_account() const override { return "issuer\nsub"; }
};

// Nobody at the machine approves for a viewer that came through the relay: a start asking to run
// unattended runs with the viewer's approvals, where a client on the machine itself gets what it
// asked for.
TEST_F(RemoteMachineTest, ARelayedStartAskingToRunUnattendedIsNot) {
  dovek_async::Runtime rt(2, 1);
  auto control = dovek_remote::control::Control::create(relay.viewers.url(), std::make_shared<AnyToken>());
  ASSERT_TRUE(control);
  auto stream =
      dovek_testing::block_on_value(rt.executor(), control->open("host-1", "3f2b9c1e-5d4a-4e8f-9b7c-2a1d0e6f8c35"));
  ASSERT_TRUE(stream) << stream.error().message;
  auto call = [&](v1::Request request) -> std::optional<v1::Response> {
    const uint64_t id = request.id;
    v1::ClientFrame frame;
    frame.set_request() = std::move(request);
    if (!dovek_testing::block_on_value(rt.executor(),
                                       dovek_remote::control::send(*stream, dovek_formats::protobuf::encode(frame))))
      return std::nullopt;
    for (;;) {
      auto got = dovek_testing::block_on_value(rt.executor(), dovek_remote::control::receive(*stream));
      if (!got) return std::nullopt;
      auto decoded = dovek_formats::protobuf::decode<v1::ServerFrame>(*got);
      if (decoded && decoded->response() && decoded->response()->id == id) return *decoded->response();
    }
  };
  v1::Request init;
  init.id = 1;
  init.set_initialize_request().client = v1::ClientInfo{.name = "viewer", .version = "1"};
  auto initialized = call(std::move(init));
  ASSERT_TRUE(initialized && initialized->initialize_response());
  v1::Request start;
  start.id = 2;
  start.set_thread_start_request().cwd = studio.home().string();
  start.thread_start_request()->unattended = true;
  auto relayed = call(start);
  ASSERT_TRUE(relayed && relayed->thread_info()) << (relayed && relayed->error() ? relayed->error()->message : "");
  ASSERT_TRUE(relayed->thread_info()->settings);
  EXPECT_FALSE(relayed->thread_info()->settings->unattended);
  EXPECT_EQ(relayed->thread_info()->settings->execution_policy, "Velmora workspace trust and native tool consent");

  auto socket = dovek_testing::FrameClient::connect_unix(studio.state_root() / "app-server" / "control.sock");
  ASSERT_TRUE(socket);
  daemon_testing::FrameServer local(studio, std::move(*socket));
  ASSERT_TRUE(local.initialize());
  auto here = local.call(start);
  ASSERT_TRUE(here && here->thread_info() && here->thread_info()->settings);
  EXPECT_TRUE(here->thread_info()->settings->unattended);
}

// What stops --host before a session opens: a missing --cwd (before the relay is asked), an
// unknown or offline machine, and a relay that cannot list the machines.
TEST(AttachTest, AMachineThatCannotBeReachedEndsTheCommand) {
  RelayBridge relay;
  dovek_testing::TempHome home;
  std::filesystem::create_directories(home.state_root());
  std::ofstream(home.state_root() / "config.toml")
      << "[development]\nmanaged_agents_url = \"" << relay.viewers.url() << "\"\n";
  dovek_testing::write_login(home.state_root());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--host", "Studio"}, "error: --cwd names the folder on the other machine\n"},
      {{"--host", "Nowhere", "--cwd", "/w"}, "error: No machine named Nowhere. Yours: Studio, Attic\n"},
      {{"--host", "Attic", "--cwd", "/w"}, "error: Attic is offline\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{VELMORA_BINARY, "app-server", "attach"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Attached attach(args, home);
    EXPECT_EQ(attach.exit_status(), 1);
    EXPECT_EQ(attach.err(), c.err);
  }
  EXPECT_EQ(relay.viewers.http().request_count(), 2u);
  EXPECT_TRUE(relay.viewers.attaches().empty());

  relay.viewers.http().on("POST", "/velmora.hosts.v1.HostService/ListHosts", [](const dovek_testing::HttpRequest&) {
    return dovek_testing::HttpResponse::streamed({{dovek_remote::relay_testing::web_trailer(14, "relay down")}},
                                                 "application/grpc-web");
  });
  Attached down({VELMORA_BINARY, "app-server", "attach", "--host", "Studio", "--cwd", "/w"}, home);
  EXPECT_EQ(down.exit_status(), 1);
  EXPECT_EQ(down.err(), "error: Could not list your machines: relay down\n");

  relay.viewers.http().on("POST", "/velmora.hosts.v1.HostService/ListHosts", [](const dovek_testing::HttpRequest&) {
    return dovek_testing::HttpResponse::text(404, "no such service");
  });
  Attached missing({VELMORA_BINARY, "app-server", "attach", "--host", "Studio", "--cwd", "/w"}, home);
  EXPECT_EQ(missing.exit_status(), 1);
  EXPECT_EQ(missing.err(), "error: Could not list your machines: The relay answered with HTTP status 404.\n");
}

TEST(AttachTest, ApprovalsShowEveryDetailWithoutTerminalControls) {
  v1::ApprovalRequest command;
  auto& c = command.set_external_command();
  c.command = "rm -rf build\x1b[2J";
  c.cwd = "/work/project";
  EXPECT_EQ(approval_text(command),
            "\n? approval needed: run a command\n  command: rm -rf build\n  folder: /work/project\n  approve? [y/N]\n");
  v1::ApprovalRequest origin;
  auto& o = origin.set_browser_origin();
  o.tool = "browser_navigate";
  o.server = "pelko";
  o.origin = "https://a.example";
  EXPECT_EQ(approval_text(origin),
            "\n? approval needed: open a website in the browser\n  origin: https://a.example\n  tool: "
            "browser_navigate\n  server: pelko\n  approve? [y/N]\n");
}

}  // namespace
}  // namespace velmora::cmd::app_server::attach
