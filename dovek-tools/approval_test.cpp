#include "dovek-tools/approval.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <thread>

#include "dovek-tools/spawn_testing.h"
#include "log/log.h"

namespace dovek_tools::approval {
namespace {

using Request = ApprovalRequest;

// A pseudo-terminal: the prompter talks to the slave side, the test types on the master side.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    termios t{};
    cfmakeraw(&t);
    t.c_lflag |= ICANON;  // line discipline as on a terminal, without echo
    EXPECT_EQ(::openpty(&master, &slave, nullptr, &t, nullptr), 0);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  void type(std::string_view s) const {
    ASSERT_EQ(::write(master, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // Everything the prompter wrote until it has written `until`.
  std::string read_until(std::string_view until) const {
    std::string out;
    char buf[512];
    while (out.find(until) == std::string::npos) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

Request command(std::string cmd = "ls") { return Request{Request::ExternalCommand{std::move(cmd), "/w"}}; }

TEST(StdinPrompter, AsksOnATerminalAndApprovesOnlyYesAnswers) {
  dovek_async::Runtime rt(2);
  Pty pty;
  auto prompter = std::make_shared<StdinPrompter>(pty.slave, pty.slave);
  struct Case {
    std::string typed;
    ApprovalDecision decision;
  } cases[] = {{"  Y \n", ApprovalDecision::Approve}, {"YES\n", ApprovalDecision::Approve},
               {"y\n", ApprovalDecision::Approve},    {"ye\n", ApprovalDecision::Deny},
               {"yep\n", ApprovalDecision::Deny},     {"no\n", ApprovalDecision::Deny},
               {"\n", ApprovalDecision::Deny},        {"yes please\n", ApprovalDecision::Deny}};
  for (const auto& c : cases) {
    auto task = spawn_testing::spawn(rt, prompter->approve(command("rm -rf \x1b[2Jbuild"), {}));
    std::string shown = pty.read_until("[allow for this session? y/N]: ");
    EXPECT_EQ(shown, "\nrm -rf \\u{1b}[2Jbuild\nFolder: /w\n[allow for this session? y/N]: ");
    pty.type(c.typed);
    EXPECT_EQ(task.wait(), c.decision) << c.typed;
  }
  EXPECT_EQ(prompter->denial_message(Request{Request::BrowserOrigin{"t", "s", "https://a", "r"}}), std::nullopt);
}

TEST(StdinPrompter, CancellationDeniesAndKeepsWhatWasTypedForTheNextPrompt) {
  dovek_async::Runtime rt(2);
  Pty pty;
  auto prompter = std::make_shared<StdinPrompter>(pty.slave, pty.slave);
  CancelToken cancel;
  auto first = spawn_testing::spawn(
      rt,
      prompter->approve(Request{Request::PluginInstall{"p", {"org", "pid", "r1", "Name", "1.0", {}, "why"}}}, cancel));
  EXPECT_NE(pty.read_until("[install this revision? y/N]: ").find("Declared capabilities:\n\nAccount"),
            std::string::npos);
  cancel.cancel();
  EXPECT_EQ(first.wait(), ApprovalDecision::Deny);
  pty.type("yes\n");  // typed while no prompt was open
  auto second = spawn_testing::spawn(rt, prompter->approve(command(), {}));
  pty.read_until("y/N]: ");
  EXPECT_EQ(second.wait(), ApprovalDecision::Approve);
}

// An end of input (Ctrl-D on a terminal) denies the prompt it answers; the next prompt reads
// the terminal again.
TEST(StdinPrompter, AnEndOfInputDeniesOnlyThePromptItAnswers) {
  dovek_async::Runtime rt(2);
  Pty pty;
  termios t{};
  ASSERT_EQ(::tcgetattr(pty.slave, &t), 0);
  t.c_cc[VEOF] = '\x04';
  ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &t), 0);
  auto prompter = std::make_shared<StdinPrompter>(pty.slave, pty.slave);
  auto task = spawn_testing::spawn(rt, prompter->approve(command(), {}));
  pty.read_until("y/N]: ");
  pty.type("\x04");
  EXPECT_EQ(task.wait(), ApprovalDecision::Deny);
  for (std::string_view answer : {"y\n", "yes\n"}) {
    auto next = spawn_testing::spawn(rt, prompter->approve(command(), {}));
    pty.read_until("y/N]: ");
    pty.type(answer);
    EXPECT_EQ(next.wait(), ApprovalDecision::Approve) << answer;
  }
}

// Answers far longer than one read, typed in small pieces without the terminal's line editing,
// with the next answer begun before the prompt that waits for it.
TEST(StdinPrompter, ReadsLongAnswersTypedInManyPieces) {
  dovek_async::Runtime rt(2);
  Pty pty;
  termios t{};
  ASSERT_EQ(::tcgetattr(pty.slave, &t), 0);
  t.c_lflag &= ~ICANON;
  ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &t), 0);
  auto prompter = std::make_shared<StdinPrompter>(pty.slave, pty.slave);
  auto type_in_pieces = [&](std::string_view s) {
    for (size_t i = 0; i < s.size(); i += 1000) pty.type(s.substr(i, 1000));
  };
  // What follows an answer waits in the terminal with no prompt reading it, so it stays short.
  const std::string pad(100'000, ' '), ahead(2'000, ' ');
  struct Case {
    std::string typed;
    ApprovalDecision decision;
  } cases[] = {{pad + "yes" + pad + "\n" + ahead, ApprovalDecision::Approve},
               {pad + "no\n" + ahead, ApprovalDecision::Deny},
               {"y" + pad + "\n", ApprovalDecision::Approve}};
  for (const auto& c : cases) {
    auto task = spawn_testing::spawn(rt, prompter->approve(command(), {}));
    pty.read_until("y/N]: ");
    type_in_pieces(c.typed);
    EXPECT_EQ(task.wait(), c.decision);
  }
}

// A prompt waits for its answer on the runtime's loops: no thread of its own reads the terminal.
TEST(StdinPrompter, AWaitingPromptHoldsNoThread) {
  dovek_async::Runtime rt(1);
  Pty pty;
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
  };
  const auto before = threads();
  auto prompter = std::make_shared<StdinPrompter>(pty.slave, pty.slave);
  auto task = spawn_testing::spawn(rt, prompter->approve(command(), {}));
  pty.read_until("y/N]: ");
  EXPECT_EQ(threads(), before);
  pty.type("y\n");
  EXPECT_EQ(task.wait(), ApprovalDecision::Approve);
}

TEST(StdinPrompter, DeniesWithoutATerminal) {
  dovek_async::Runtime rt(2);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  dovek_log::Capture capture;
  auto prompter = std::make_shared<StdinPrompter>(fds[0], fds[1]);
  EXPECT_EQ(spawn_testing::spawn(rt, prompter->approve(command(), {})).wait(), ApprovalDecision::Deny);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "stdin is not a TTY; denying interactive consent");
  EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{{"tool", "Native command"}}));
  EXPECT_EQ(prompter->denial_message(Request{Request::BrowserOrigin{"t", "s", "https://a", "r"}}),
            std::string(kBrowserConsentText));
  EXPECT_EQ(kBrowserConsentText.size(), 283u);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace dovek_tools::approval
