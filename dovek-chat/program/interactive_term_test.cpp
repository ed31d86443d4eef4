// The interactive chat in a real terminal (tmux): how the terminal is left when a signal ends the
// chat, and the status line's token and context fields after a turn that reported its usage.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "dovek-chat/program/interactive_testing.h"
#include "dovek-remote/fake_relay_testing.h"
#include "dovek-tui/tmux_testing.h"
#include "formats/json_value.h"
#include "fs/unix_socket.h"
#include "testing/fake_gateway.h"
#include "testing/fake_plugin_service.h"
#include "testing/frame_client.h"
#include "testing/plugin_packages.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace velmora::cmd::chat {
namespace {

using namespace testing_chat;
using dovek_tui::testing_tmux::Tmux;

// The pid of the chat the pane's shell runs, once it runs.
std::optional<pid_t> chat_pid(Tmux& tmux) {
  const std::string shell = tmux.run({"display-message", "-p", "#{pane_pid}"});
  const std::string pid = shell.substr(0, shell.find('\n'));
  if (pid.empty()) return std::nullopt;
  std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
  for (int child; children >> child;) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    if (comm >> name && name == "velmora") return child;
  }
  return std::nullopt;
}

// After the chat the pane prints its terminal's line modes, as `stty -a` names them.
constexpr const char* kPrintModes =
    "echo MODES=$(stty -a | tr \" ;\" \"\\n\\n\" | grep -x -e icanon -e -icanon -e echo -e -echo | tr \"\\n\" ,);";

TEST_F(ChatInTerminal, ASignalThatEndsTheChatPutsTheTerminalBackFirst) {
  struct Case {
    const char* name;
    int signal;
  };
  for (const Case& c : {Case{"SIGTERM", SIGTERM}, Case{"SIGHUP, as a closed tab sends", SIGHUP}}) {
    SCOPED_TRACE(c.name);
    after_exit = kPrintModes;
    start("");
    ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
    const auto raw = home.path() / ("raw-" + std::to_string(c.signal));
    tmux->run({"pipe-pane", "-o", "cat > " + raw.string()});
    tmux->keys("draft");
    ASSERT_TRUE(tmux->wait_for("draft")) << tmux->screen();
    auto pid = chat_pid(*tmux);
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, c.signal), 0);
    // The shell's status of a process that a signal ended.
    ASSERT_TRUE(tmux->wait_for("EXIT=" + std::to_string(128 + c.signal))) << tmux->screen();
    EXPECT_TRUE(tmux->wait_for("MODES=icanon,echo,")) << tmux->screen();
    // The viewport erased, the keyboard flags popped, paste and focus reports off, the cursor shown.
    // The pane's copier may write its last bytes after the screen shows them.
    EXPECT_TRUE(Tmux::wait_for_file(raw, "\x1b[J\x1b[<1u\x1b[?2004l\x1b[?1004l\x1b[?25h"))
        << dovek_testing::read_file(raw);
    EXPECT_EQ(tmux->screen().find("draft"), std::string::npos) << "the composer is erased\n" << tmux->screen();
  }
}

// A `velmora app-server` daemon of the test's home, stopped with the test.
class RealDaemon {
 public:
  explicit RealDaemon(const std::filesystem::path& home)
      : process_(dovek_testing::FrameClient::spawn({VELMORA_BINARY, "app-server", "--listen", "unix"},
                                                   {"HOME=" + home.string(), "PATH=/usr/bin:/bin"},
                                                   home / "daemon.err")) {
    const auto socket = home / ".velmora" / "app-server" / "control.sock";
    bool listening = false;
    (void)dovek_testing::wait_until(
        [&] {
          listening = dovek_fs::unix_socket::connect(socket).has_value();
          return listening || process_.wait_exit(std::chrono::milliseconds(0));
        },
        std::chrono::seconds(30), std::chrono::milliseconds(20));
    if (listening) return;
    ADD_FAILURE() << "the daemon did not listen: " << dovek_testing::read_file(home / "daemon.err");
  }
  ~RealDaemon() {
    if (!process_.wait_exit(std::chrono::milliseconds(0))) ::kill(process_.pid(), SIGTERM);
    (void)process_.wait_exit();
  }

 private:
  dovek_testing::FrameClient process_;
};

class StatusLineInTerminal : public ChatInTerminal {
 protected:
  // A gateway whose model lists a window of 200,000 and whose answer reports 100 prompt and 20
  // completion tokens; the status line shows the context and token fields.
  void SetUp() override {
    serve_beside_turns(gateway);
    using dovek_formats::json::Array;
    using dovek_formats::json::Object;
    using dovek_formats::json::Value;
    const std::string usage =
        Value(Object{{"choices", Array{}},
                     {"usage", Object{{"prompt_tokens", 100}, {"completion_tokens", 20}, {"total_tokens", 120}}}})
            .dump();
    gateway.push_chat(
        dovek_testing::GatewayReply::sse({completion_text("Counted."), completion_finish(), std::move(usage)}));
    config = "[development]\napi_url = \"" + gateway.base_url() + "\"\nmanaged_agents_url = \"" + gateway.base_url() +
             "\"\n[status_line]\nitems = [\"context-used\", \"context-window-size\", \"used-tokens\", "
             "\"total-input-tokens\"]\n";
  }
  void turn_shows_the_fields() {
    ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
    EXPECT_TRUE(tmux->wait_for("200K window")) << "the window is known before any turn\n" << tmux->screen();
    submit("count this");
    ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
    EXPECT_TRUE(tmux->wait_for("Context 0% used · 200K window · 120 used · 100 in")) << tmux->screen();
    submit("/status");
    EXPECT_TRUE(tmux->wait_for("Last prompt tokens: 100")) << tmux->screen();
    tmux->key("C-d");
    EXPECT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
  }
  dovek_testing::FakeGateway gateway;
};

TEST_F(StatusLineInTerminal, TokenAndContextFieldsInThisTerminalOnly) {
  fake_daemon = false;
  start("", /*login=*/true, VELMORA_BINARY, " --no-daemon");
  turn_shows_the_fields();
}

TEST_F(StatusLineInTerminal, TokenAndContextFieldsThroughTheDaemon) {
  fake_daemon = false;
  trust_first = false;
  write_login(home.path() / ".velmora");
  std::filesystem::create_directories(home.path() / ".velmora");
  std::ofstream(home.path() / ".velmora" / "config.toml") << config;
  std::filesystem::create_directories(work);
  const std::string trust =
      "cd '" + work.string() + "' && HOME='" + home.path().string() + "' " + VELMORA_BINARY + " trust add . >/dev/null";
  ASSERT_EQ(std::system(trust.c_str()), 0);
  config.clear();  // kept as the trust left it
  RealDaemon daemon_process(home.path());
  start("");
  turn_shows_the_fields();
}

// /remote on and off in the chat reach the daemon, whose remote control connects to the relay and
// leaves it again; each answer is the daemon's own sentence.
TEST_F(ChatInTerminal, RemoteTurnsRemoteControlOnAndOffThroughTheDaemon) {
  dovek_remote::testing::FakeRelay relay;
  dovek_testing::FakeGateway gateway;
  serve_beside_turns(gateway);
  fake_daemon = false;
  trust_first = false;
  write_login(home.path() / ".velmora");
  std::filesystem::create_directories(home.path() / ".velmora");
  std::ofstream(home.path() / ".velmora" / "config.toml")
      << "[development]\napi_url = \"" << gateway.base_url() << "\"\nmanaged_agents_url = \"" << relay.url() << "\"\n";
  std::filesystem::create_directories(work);
  const std::string trust =
      "cd '" + work.string() + "' && HOME='" + home.path().string() + "' " + VELMORA_BINARY + " trust add . >/dev/null";
  ASSERT_EQ(std::system(trust.c_str()), 0);
  RealDaemon daemon_process(home.path());
  start("");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/remote on");
  ASSERT_TRUE(tmux->wait_for("Remote control is on as")) << tmux->screen();
  EXPECT_TRUE(relay.wait_hellos(1));
  submit("/remote off");
  ASSERT_TRUE(tmux->wait_for("Remote control is off.")) << tmux->screen();
  tmux->key("C-d");
  EXPECT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
}

// A child agent spawned by a turn in a chat on a server of its own: the transcript tells once
// that it completed.
TEST_F(StatusLineInTerminal, AChildsEndIsToldOnce) {
  using dovek_formats::json::Array;
  using dovek_formats::json::Object;
  using dovek_formats::json::Value;
  // The status line's scripted answer goes first; the spawn and the answer after it follow.
  Object spawn{
      {"index", 0},
      {"id", "call-1"},
      {"function", Object{{"name", "spawn_agent"},
                          {"arguments", Value(Object{{"message", "look around"}, {"task_name", "scout"}}).dump()}}}};
  gateway.push_chat(dovek_testing::GatewayReply::sse(
      {Value(Object{{"choices", Array{Object{{"delta", Object{{"tool_calls", Array{std::move(spawn)}}}}}}}}).dump(),
       Value(Object{{"choices", Array{Object{{"delta", Object{}}, {"finish_reason", "tool_calls"}}}}}).dump()}));
  gateway.push_chat(completion("The scout is out."));
  gateway.push_chat_for("Delegated task:", completion("Looked around."));
  fake_daemon = false;
  start("", /*login=*/true, VELMORA_BINARY, " --no-daemon");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("count this");
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  submit("send the scout");
  ASSERT_TRUE(tmux->wait_for("Agent scout completed")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("The scout is out.")) << tmux->screen();
  const std::string screen = tmux->screen();
  EXPECT_EQ(screen.find("Agent scout completed"), screen.rfind("Agent scout completed")) << screen;
}

// A plugin installed from /plugins reaches the next turn of a chat in this terminal: the first
// turn had no plugin block, the one after the install has it once.
TEST_F(ChatInTerminal, APluginInstalledFromThePanelReachesTheNextTurn) {
  dovek_testing::FakeGateway gateway;
  dovek_testing::FakePluginService plugins;
  auto package = dovek_testing::plugin_packages::package({});
  package.display_name = "Review kit";
  plugins.admit(std::move(package));
  serve_beside_turns(gateway);
  std::mutex mu;
  std::vector<size_t> blocks;
  gateway.on_chat([&](const dovek_testing::HttpRequest& r) {
    const std::string header = "Installed organization plugins are available for this turn.";
    size_t n = 0;
    for (size_t at = r.body.find(header); at != std::string::npos; at = r.body.find(header, at + 1)) ++n;
    std::lock_guard lock(mu);
    blocks.push_back(n);
  });
  gateway.push_chat(completion("Nothing yet."));
  gateway.push_chat(completion("Kit ready."));
  config = "[development]\napi_url = \"" + gateway.base_url() + "\"\nmanaged_agents_url = \"" + plugins.url() + "\"\n";
  fake_daemon = false;
  start("", /*login=*/true, VELMORA_BINARY, " --no-daemon");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("first");
  ASSERT_TRUE(tmux->wait_for("Nothing yet.")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/plugins");
  ASSERT_TRUE(tmux->wait_for("Review kit 1.0.0 \u2014 install")) << tmux->screen();
  // The first row opens the account connections; the package is the next.
  tmux->key("Down");
  ASSERT_TRUE(tmux->wait_for("\u2192 Review kit")) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("acme/kit \u2014 installed")) << tmux->screen();
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("second");
  ASSERT_TRUE(tmux->wait_for("Kit ready.")) << tmux->screen();
  std::lock_guard lock(mu);
  EXPECT_EQ(blocks, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(plugins.count("Install"), 1u);
}

}  // namespace
}  // namespace velmora::cmd::chat
