/*
 * Tests the unattended prompter, which decides by the kind of request and the cancel token, and
 * the serialized prompters, which queue at a shared gate before their inner prompter is asked.
 * Calls are spawned on a runtime the test owns, and the test's thread waits for their results. An
 * inner prompter that counts its calls and answers only once released lets a test keep the gate
 * held and see who got past it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dovek-tools/approval.h"
#include "dovek-tools/spawn_testing.h"
#include "dovek-tools/user_input_prompters.h"
#include "testing/wait_until.h"

namespace dovek_tools::approval {
namespace {

using dovek_async::Async;
using Request = ApprovalRequest;

Request command(std::string cmd = "ls") { return Request{Request::ExternalCommand{std::move(cmd), "/w"}}; }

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
      {Request{Request::BrowserOrigin{"t", "s", "https://a", "r"}}, true, ApprovalDecision::Deny},
      {Request{Request::ComputerCapture{"t", "screen"}}, true, ApprovalDecision::Deny},
      {Request{Request::ExternalTool{"t", "/w", "{}"}}, false, ApprovalDecision::Deny},
      {Request{Request::ServiceConnection{"t", "github", "GitHub", "r", std::nullopt}}, false, ApprovalDecision::Deny},
      {Request{Request::PluginInstall{"request_plugin_install", {.plugin_id = "p", .revision = "r"}}}, false,
       ApprovalDecision::Deny},
      {Request{Request::SourceSnapshot{"t", "share the tree"}}, false, ApprovalDecision::Deny},
  };
  for (const auto& c : cases) {
    CancelToken token = c.cancelled ? cancelled : CancelToken();
    EXPECT_EQ(spawn_testing::spawn(rt, p.approve(c.request, token)).wait(), c.decision);
    // The text comes back for the approved kinds too, so its presence does not tell the decision.
    EXPECT_EQ(p.denial_message(c.request), std::string(kUnattendedText));
  }
  // The comparison above uses the constant itself and would follow an edit; the length catches one
  // that changes the size.
  EXPECT_EQ(kUnattendedText.size(), 103u);
  EXPECT_FALSE(p.asks_a_person());
  EXPECT_EQ(p.consent_revision(), 0u);
  auto terminal = std::make_shared<const StdinPrompter>();
  EXPECT_TRUE(UnattendedPrompter::resolve(true, terminal)->unattended());
  // Shared pointers compare by address, so this wants the very same prompter back, not an equal
  // one.
  EXPECT_EQ(UnattendedPrompter::resolve(false, terminal), terminal);
  EXPECT_EQ(UnattendedPrompter::resolve(true, terminal, UnattendedPrompter::Caller::Remote), terminal);
}

// Holds every approval until released.
struct HeldPrompter : ApprovalPrompter {
  // A token used as a one-time signal: once cancelled, later approvals answer at once too. The
  // caller's own token is ignored, so cancelling that does not end a held prompt.
  CancelToken release;
  mutable std::atomic<int> asked{0};
  Async<ApprovalDecision> approve(ApprovalRequest, CancelToken) const override {
    // Counted before the wait, so a nonzero count means a prompt is inside and holds the gate.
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
  auto first = spawn_testing::spawn(rt, serialized.approve(command(), {}));
  // Tasks on two threads start in any order: let the first hold the gate before the others ask.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return inner->asked != 0; }));
  ASSERT_EQ(inner->asked, 1);
  CancelToken second_cancel;
  auto second = spawn_testing::spawn(rt, serialized.approve(command(), second_cancel));
  auto unsupported = std::make_shared<request_user_input::UnsupportedUserInputPrompter>();
  // Copies of a gate share its one permit, so this question queues behind the approvals.
  request_user_input::SerializedUserInputPrompter questions(unsupported, gate);
  CancelToken third_cancel;
  auto third = spawn_testing::spawn(rt, questions.request_user_input({}, third_cancel));
  // Time for a waiter to slip past a broken gate; with a working one, a slow machine cannot fail
  // the checks below.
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
  // With the gate free the question reaches its inner prompter, whose error differs from the
  // cancellation above.
  auto q = spawn_testing::spawn(rt, questions.request_user_input({}, {})).wait();
  EXPECT_EQ(request_user_input::message(q.error()), "request_user_input is not supported in non-interactive mode");
}

// A free gate and a token cancelled before the call are ready at the same moment: either may
// win, so over many calls some ask the inner prompter and some are refused without asking.
TEST(SerializedPrompters, AFreeGateAndAnEarlierCancellationEitherMayWin) {
  dovek_async::Runtime rt(1);
  auto inner = std::make_shared<HeldPrompter>();
  inner->release.cancel();  // answers at once
  ApprovalGate gate;
  SerializedApprovalPrompter serialized(inner, gate);
  CancelToken cancelled;
  cancelled.cancel();
  int approved = 0, denied = 0;
  // If both outcomes were equally likely, 200 calls would all end alike with a chance of 2^-199.
  for (int i = 0; i < 200; ++i) {
    int before = inner->asked;
    ApprovalDecision d = spawn_testing::spawn(rt, serialized.approve(command(), cancelled)).wait();
    if (d == ApprovalDecision::Approve) ++approved;
    else ++denied;
    // A refusal asks nobody; an approval came from the inner prompter.
    EXPECT_EQ(inner->asked - before, d == ApprovalDecision::Approve ? 1 : 0);
    // A permit kept by one call would leave the later ones nothing to win but their cancellation.
    EXPECT_FALSE(gate.is_locked());
  }
  EXPECT_GT(approved, 0);
  EXPECT_GT(denied, 0);
}

}  // namespace
}  // namespace dovek_tools::approval
