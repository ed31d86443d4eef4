// The interactive chat in a real terminal (tmux): how the terminal is left when a signal ends the
// chat.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "dovek-cli/cmd/chat/interactive_testing.h"
#include "dovek-tui/tmux_testing.h"
#include "testing/temp_home.h"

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
    const std::string bytes = dovek_testing::read_file(raw);
    EXPECT_NE(bytes.find("\x1b[J\x1b[<1u\x1b[?2004l\x1b[?1004l\x1b[?25h"), std::string::npos) << bytes;
    EXPECT_EQ(tmux->screen().find("draft"), std::string::npos) << "the composer is erased\n" << tmux->screen();
  }
}

}  // namespace
}  // namespace velmora::cmd::chat
