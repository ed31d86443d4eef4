/*
 * Runs the management service against a fake plugin service, scripted credentials and a prompter
 * with queued answers. Each fixture test admits packages or scripts failures, drives one operation
 * to its end on a real runtime, then checks both the answer and the calls that the fakes recorded.
 * The recorded calls matter as much as the answers, since several rules are about what must not be
 * sent. The mapping of install results is tested on its own, without a service.
 */
#include "dovek-runtime/plugins/management/service.h"

#include <gtest/gtest.h>

#include <deque>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-runtime/credentials_testing.h"
#include "dovek-runtime/plugins/plugins.h"
#include "dovek-tools/approval.h"
#include "dovek-tools/service_connection.h"
#include "testing/fake_plugin_service.h"

namespace dovek_runtime::plugins::management {
namespace {

namespace pv1 = dovek_plugins_protocol::v1;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_execution_contracts::outcome::ApprovalDecision;
using dovek_testing::FakePluginService;

// Gives the queued decisions in order and denies once the queue is empty, so a test that forgets
// to queue an approval cannot install by accident. The queues are mutable because approve is
// const.
class Prompter final : public dovek_tools::approval::ApprovalPrompter {
 public:
  bool person = true;
  mutable std::deque<ApprovalDecision> answers;
  mutable std::vector<std::string> asked;
  bool asks_a_person() const override { return person; }
  dovek_async::Async<ApprovalDecision> approve(dovek_tools::approval::ApprovalRequest r, CancelToken) const override {
    // Recorded before the decision is taken, so denied requests are kept as well.
    asked.push_back(r.tool() + "\n" + r.args_preview());
    ApprovalDecision d = answers.empty() ? ApprovalDecision::Deny : answers.front();
    if (!answers.empty()) answers.pop_front();
    co_return d;
  }
};

// A connection prompt that the person closes at once.
class ClosedPrompt final : public dovek_tools::service_connection::ServiceConnectionUi {
 public:
  dovek_async::Async<std::expected<void, std::string>> wait_for_cancel(
      dovek_tools::service_connection::ServiceConnection, CancelToken) const override {
    co_return std::expected<void, std::string>{};
  }
};

dovek_testing::FakePluginPackage package(std::string id, std::string revision) {
  dovek_testing::FakePluginPackage p;
  p.plugin_id = std::move(id);
  p.revision = std::move(revision);
  // The skill's description is the only text set here that contains "linter"; the ids used in the
  // tests do not, which lets a search show that descriptions are matched.
  p.skills = {{"lint", "Runs the linter"}};
  return p;
}

class ManagementTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the other members can rely on its executors until they
  // are gone.
  dovek_async::Runtime rt{2, 2};
  FakePluginService service;
  std::shared_ptr<test_support::ScriptedCredentials> credentials =
      std::make_shared<test_support::ScriptedCredentials>("acct");
  std::shared_ptr<Prompter> prompter = std::make_shared<Prompter>();

  // The default passes no connection prompt, which is enough for searches and installs but makes
  // request_connection stop at approval_required. The prompter and credentials are shared with the
  // fixture, so a test can change them after this call.
  PluginManagementService make(
      bool with_prompter = true,
      std::shared_ptr<const dovek_tools::service_connection::ServiceConnectionUi> ui = nullptr) {
    return PluginManagementService(ManagementSettings{.managed_agents_url = service.url(),
                                                      .organization = std::nullopt,
                                                      .credentials = credentials,
                                                      .connection_ui = std::move(ui),
                                                      .prompter = with_prompter ? prompter : nullptr,
                                                      .blocking = rt.blocking_executor(),
                                                      .test_ca_file = std::nullopt});
  }
  template <class T>
  T run(dovek_async::Async<T> op) {
    // Blocks the test's own thread until the operation, running on the runtime, has its result.
    return dovek_async::spawn(rt.executor(), std::move(op)).wait();
  }
};

TEST_F(ManagementTest, SearchIsBoundedAndListsTheCatalog) {
  service.admit(package("acme/lint", "r1"));
  auto m = make();
  // 257 bytes is one over the limit, and 256 below is the longest query accepted.
  EXPECT_EQ(run(m.search(std::string(257, 'q'), {})).error(), "Search query is limited to 256 bytes");
  // The refusal came before any call reached the service.
  EXPECT_TRUE(service.methods().empty());
  // A query that matches nothing is still a success, with an empty list.
  auto none = run(m.search(std::string(256, 'q'), {}));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->find("plugins")->as_array().empty());
  // Upper case finds "Runs the linter", so matching ignores case.
  auto found = run(m.search("LINTER", {}));
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->find("plugins")->as_array().size(), 1u);
  EXPECT_EQ(found->find("organization_id")->as_string(), "org");
}

TEST_F(ManagementTest, ARefusedTokenIsRenewedOnce) {
  service.admit(package("acme/lint", "r1"));
  // The failure holds for both attempts, so the search ends in the fixed sentence after two
  // Catalog calls: the first and a single retry.
  service.fail("Catalog", 16);
  auto m = make();
  EXPECT_EQ(run(m.search("", {})).error(), std::string(kUnavailable));
  EXPECT_EQ(service.count("Catalog"), 2u);
  // The second credential names the refused token.
  auto asked = credentials->requests();
  // The first request is for the account, the second opens the client and names no refused token,
  // the third comes from the renewal and does name one.
  ASSERT_GE(asked.size(), 3u);
  EXPECT_FALSE(asked[1]);
  EXPECT_TRUE(asked[2]);
}

TEST_F(ManagementTest, AChangedAccountIsUnavailable) {
  auto m = make();
  // The first credential answers account_of and the second client_for. The token is the same in
  // both, so it is the account alone that makes the search fail.
  credentials->push("tok", "acct");
  credentials->push("tok", "other");
  EXPECT_EQ(run(m.search("", {})).error(), std::string(kUnavailable));
}

TEST_F(ManagementTest, InstallAsksAPersonThenWritesOnce) {
  service.admit(package("acme/lint", "r1"));
  service.admit(package("acme/other", "r1"));
  service.admit(package("acme/other", "r2"));
  // r1 is installed and r2 is only admitted, which separates the two answers for an existing
  // installation below.
  service.install("acme/other", "r1");
  auto m = make();
  EXPECT_EQ(run(m.request_install("acme/none", "r1", "why", {})).error(),
            "Plugin revision is not in the admitted catalog; search again");
  EXPECT_EQ(run(m.request_install("acme/other", "r1", "why", {}))->find("status")->as_string(), "already_installed");
  EXPECT_EQ(run(m.request_install("acme/other", "r2", "why", {}))->find("status")->as_string(), "management_required");
  EXPECT_EQ(run(m.request_install("acme/lint", "r1", "\n", {})).error(),
            "Invalid or oversized plugin metadata; installation cannot be reviewed safely");
  // The answer queue is still empty, so the prompter denies. No request up to here may have
  // written anything, which the count below confirms.
  EXPECT_EQ(run(m.request_install("acme/lint", "r1", "why", {}))->find("status")->as_string(), "denied");
  EXPECT_EQ(service.count("Install"), 0u);

  prompter->answers.push_back(ApprovalDecision::Approve);
  // The epoch is shared by the whole process and may have been raised by earlier tests, so only
  // the difference is checked.
  const uint64_t epoch = INTEGRATIONS_EPOCH.load();
  auto installed = run(m.request_install("acme/lint", "r1", "lint the code", {}));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->dump(),
            R"({"activation":"next_user_turn","message":"Installed. Account connections require separate )"
            R"(authorization; capability availability is checked next user turn.","organization_id":"org",)"
            R"("plugin_id":"acme/lint","required_services":[],"revision":"r1","status":"installed"})");
  // One approval leads to one write, and that write raises the epoch once.
  EXPECT_EQ(service.count("Install"), 1u);
  EXPECT_EQ(INTEGRATIONS_EPOCH.load(), epoch + 1);
  ASSERT_FALSE(prompter->asked.empty());
  // The reason given by the model must be shown to the person who decides.
  EXPECT_NE(prompter->asked.back().find("Model reason: lint the code"), std::string::npos);
}

TEST_F(ManagementTest, NobodyToAskMeansNoServiceCall) {
  auto m = make(/*with_prompter=*/false);
  auto r = run(m.request_install("acme/lint", "r1", "why", {}));
  EXPECT_EQ(r->dump(), R"({"message":"Installation requires interactive root chat. Do not install through shell.",)"
                       R"("status":"approval_required"})");
  // First there was no prompter at all; now there is one but nobody behind it. Both must give the
  // same answer.
  prompter->person = false;
  EXPECT_EQ(run(make().request_install("acme/lint", "r1", "why", {}))->find("status")->as_string(),
            "approval_required");
  EXPECT_EQ(run(make().request_connection("github", "why", {}))->find("status")->as_string(), "approval_required");
  // Holds for all three requests above: none of them contacted the service.
  EXPECT_TRUE(service.methods().empty());
}

TEST(InstallOutcomeTest, StatusesAndGenerations) {
  // The installation is at generation 4, so it confirms a write that expected 3. The stale copy at
  // 3 does not, and neither does an expectation of INT64_MAX, which has no successor.
  pv1::Installation good{.organization_id = "org", .plugin_id = "p", .revision = "r", .generation = 4};
  auto stale = good;
  stale.generation = 3;
  // The failed cases show the split: codes 7 and 16 are definite rejections, 10 is a conflict,
  // while 14 and a failed connection leave open whether the write took place.
  struct Case {
    std::expected<pv1::Installation, PluginError> result;
    int64_t expected;
    const char* status;
  } cases[] = {
      {good, 3, "installed"},
      {stale, 3, "outcome_unknown"},
      {good, INT64_MAX, "outcome_unknown"},
      {std::unexpected(PluginError::request_failed(10)), 3, "conflict"},
      {std::unexpected(PluginError::request_failed(7)), 3, "failed"},
      {std::unexpected(PluginError::request_failed(16)), 3, "failed"},
      {std::unexpected(PluginError::request_failed(14)), 3, "outcome_unknown"},
      {std::unexpected(PluginError::connect("x")), 3, "outcome_unknown"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(install_outcome(c.result, "org", "p", "r", c.expected).find("status")->as_string(), c.status);
}

// With a person to ask and a prompt to show, the request goes on to the connection itself and
// comes back as one answer: a service that discovery does not list is told as such.
TEST_F(ManagementTest, AConnectionRequestWithAPromptRunsToItsAnswer) {
  // The prompt has to be passed here: without it the request would end at approval_required and
  // never reach the service lookup.
  auto m = make(/*with_prompter=*/true, std::make_shared<ClosedPrompt>());
  auto answer = run(m.request_connection("linear", "to file issues", {}));
  // An unlisted service comes back as an error text, not as an object with a status.
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Service is not in your current Velmora service catalog. Check /plugins.");
}

}  // namespace
}  // namespace dovek_runtime::plugins::management
