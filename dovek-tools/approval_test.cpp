#include "dovek-tools/approval.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-tools/request_user_input.h"
#include "log/log.h"

namespace dovek_tools::approval {
namespace {

using dovek_async::Async;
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
    auto task = dovek_async::spawn(rt.executor(), prompter->approve(command("rm -rf \x1b[2Jbuild"), {}));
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
  auto first = dovek_async::spawn(
      rt.executor(),
      prompter->approve(Request{Request::PluginInstall{"p", {"org", "pid", "r1", "Name", "1.0", {}, "why"}}}, cancel));
  EXPECT_NE(pty.read_until("[install this revision? y/N]: ").find("Declared capabilities:\n\nAccount"),
            std::string::npos);
  cancel.cancel();
  EXPECT_EQ(first.wait(), ApprovalDecision::Deny);
  pty.type("yes\n");  // typed while no prompt was open
  auto second = dovek_async::spawn(rt.executor(), prompter->approve(command(), {}));
  pty.read_until("y/N]: ");
  EXPECT_EQ(second.wait(), ApprovalDecision::Approve);
}

TEST(StdinPrompter, DeniesWithoutATerminal) {
  dovek_async::Runtime rt(2);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  dovek_log::Capture capture;
  auto prompter = std::make_shared<StdinPrompter>(fds[0], fds[1]);
  EXPECT_EQ(dovek_async::spawn(rt.executor(), prompter->approve(command(), {})).wait(), ApprovalDecision::Deny);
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

TEST(UnattendedPrompter, ApprovesOnlyBrowserAndDesktopRequestsAndOnlyForLocalCallers) {
  dovek_async::Runtime rt(1);
  UnattendedPrompter p;
  CancelToken cancelled;
  cancelled.cancel();
  struct Case {
    Request request;
    bool cancelled;
    ApprovalDecision decision;
  } cases[] = {
      {command(), false, ApprovalDecision::Deny},
      {Request{Request::BrowserOrigin{"t", "s", "https://a", "r"}}, false, ApprovalDecision::Approve},
      {Request{Request::ComputerCapture{"t", "screen"}}, false, ApprovalDecision::Approve},
      {Request{Request::ComputerControl{"t", "screen"}}, false, ApprovalDecision::Approve},
      {Request{Request::ComputerControl{"t", "screen"}}, true, ApprovalDecision::Deny},
  };
  for (const auto& c : cases) {
    CancelToken token = c.cancelled ? cancelled : CancelToken();
    EXPECT_EQ(dovek_async::spawn(rt.executor(), p.approve(c.request, token)).wait(), c.decision);
    EXPECT_EQ(p.denial_message(c.request), std::string(kUnattendedText));
  }
  EXPECT_EQ(kUnattendedText.size(), 103u);
  auto terminal = std::make_shared<const StdinPrompter>();
  EXPECT_TRUE(UnattendedPrompter::resolve(true, terminal)->unattended());
  EXPECT_EQ(UnattendedPrompter::resolve(false, terminal), terminal);
  EXPECT_EQ(UnattendedPrompter::resolve(true, terminal, UnattendedPrompter::Caller::Remote), terminal);
}

// Holds every approval until released.
struct HeldPrompter : ApprovalPrompter {
  CancelToken release;
  mutable std::atomic<int> asked{0};
  Async<ApprovalDecision> approve(ApprovalRequest, CancelToken) const override {
    ++asked;
    co_await release.cancelled();
    co_return ApprovalDecision::Approve;
  }
};

TEST(SerializedPrompters, OnePromptAtATimeAndCancelledWaitsDenyAtOnce) {
  dovek_async::Runtime rt(2);
  auto inner = std::make_shared<HeldPrompter>();
  ApprovalGate gate;
  SerializedApprovalPrompter serialized(inner, gate);
  auto first = dovek_async::spawn(rt.executor(), serialized.approve(command(), {}));
  CancelToken second_cancel;
  auto second = dovek_async::spawn(rt.executor(), serialized.approve(command(), second_cancel));
  auto unsupported = std::make_shared<request_user_input::UnsupportedUserInputPrompter>();
  request_user_input::SerializedUserInputPrompter questions(unsupported, gate);
  CancelToken third_cancel;
  auto third = dovek_async::spawn(rt.executor(), questions.request_user_input({}, third_cancel));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(inner->asked, 1);
  EXPECT_FALSE(second.is_finished());
  second_cancel.cancel();
  EXPECT_EQ(second.wait(), ApprovalDecision::Deny);
  EXPECT_FALSE(first.is_finished());
  third_cancel.cancel();
  EXPECT_EQ(third.wait().error(), request_user_input::RequestUserInputPromptError::Cancelled);
  inner->release.cancel();
  EXPECT_EQ(first.wait(), ApprovalDecision::Approve);
  EXPECT_EQ(inner->asked, 1);
  EXPECT_FALSE(gate.is_locked());
  auto q = dovek_async::spawn(rt.executor(), questions.request_user_input({}, {})).wait();
  EXPECT_EQ(request_user_input::message(q.error()), "request_user_input is not supported in non-interactive mode");
}

TEST(ApprovalRequest, PreviewsReadAsAPersonSeesThem) {
  struct Case {
    Request request;
    std::string preview;
  } cases[] = {
      {Request{Request::ExternalTool{"Edit", "/w", "{\"a\":1}"}}, "Tool: Edit\nFolder: /w\nInput:\n{\"a\":1}"},
      {Request{Request::ServiceConnection{"t", "gh", "GitHub", "to file issues", "https://x/y"}},
       "Service: GitHub (gh)\nOpen this link on a device with a browser:\nhttps://x/y\nSign in with the same Velmora "
       "account and connect GitHub.\nWaiting for authorization (up to 10 minutes).\nThis prompt closes "
       "automatically when connected. Esc cancels waiting."},
      {Request{Request::SourceSnapshot{"t", "3 files"}}, "3 files"},
      {Request{Request::ComputerCapture{"t", "Display 1"}}, "share desktop view: Display 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.request.args_preview(), c.preview);
  EXPECT_EQ(cases[1].request.terminal_question(), "[press Enter to cancel waiting]: ");
  plugin_management::PluginInstallPreview p{"org", "pid", "r1", "Name", "1.0", {"a", "b", "c"}, "why"};
  EXPECT_EQ(p.summary(),
            "Organization: org\nPlugin: Name (pid)\nVersion: 1.0\nRevision: r1\nInstalling adds this plugin to the "
            "whole organization.\nDeclared capabilities:\n- a\n- b\n- c\nAccount connections require separate "
            "authorization.\nModel reason: why");
  EXPECT_EQ(escape_for_terminal("a\tb\nc\x07\x7f\xc2\x9b\xc3\xa9"), "a\tb\nc\\u{07}\\u{7f}\\u{9b}\xc3\xa9");
}

}  // namespace
}  // namespace dovek_tools::approval
