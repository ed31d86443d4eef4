/*
 * Runs whole connection requests against a local HTTP server, with scripted credentials, approval
 * answers and sign-in prompt, and checks the answer. Tests set the fakes through fixture members
 * and then call request, which blocks until the coroutine has finished. The listing script decides
 * when the service turns connected, and short times let a timeout happen for real.
 */
#include "dovek-runtime/plugins/management/connections.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-runtime/credentials_testing.h"
#include "dovek-runtime/plugins/plugins.h"
#include "dovek-tools/approval.h"
#include "dovek-tools/service_connection.h"
#include "log/log.h"
#include "testing/http_server.h"

namespace dovek_runtime::plugins::management::connections {
namespace {

using dovek_execution_contracts::cancel::CancelToken;
using dovek_execution_contracts::outcome::ApprovalDecision;
using dovek_testing::HttpRequest;
using dovek_testing::HttpResponse;
using namespace std::chrono_literals;

// Hands out the queued answers in order and denies once the queue is empty. The members are
// mutable because approve is const.
class Prompter final : public dovek_tools::approval::ApprovalPrompter {
 public:
  mutable std::deque<ApprovalDecision> answers;
  mutable size_t asked = 0;
  dovek_async::Async<ApprovalDecision> approve(dovek_tools::approval::ApprovalRequest, CancelToken) const override {
    ++asked;
    ApprovalDecision d = answers.empty() ? ApprovalDecision::Deny : answers.front();
    if (!answers.empty()) answers.pop_front();
    co_return d;
  }
};

// A sign-in prompt that stays open until it is dropped, or closes at once.
class Prompt final : public dovek_tools::service_connection::ServiceConnectionUi {
 public:
  bool closes = false;
  std::optional<std::string> failure;
  // Atomic because the prompt runs on the runtime's threads while the test reads the count.
  mutable std::atomic<int> shown{0};
  dovek_async::Async<std::expected<void, std::string>> wait_for_cancel(
      dovek_tools::service_connection::ServiceConnection, CancelToken cancel) const override {
    ++shown;
    // `failure` goes before `closes`. With neither set the coroutine waits on the token; the tests
    // here do not cancel theirs, so it stays open until watch aborts the task.
    if (failure) co_return std::unexpected(*failure);
    if (!closes) co_await cancel.cancelled();
    co_return std::expected<void, std::string>{};
  }
};

class ConnectionTest : public ::testing::Test {
 protected:
  dovek_async::Runtime rt{2, 2};
  dovek_testing::HttpServer agents;
  // Guards connected_after and listings, which the server's handler and script() share.
  std::mutex mu;
  std::vector<bool> connected_after;  // the answers of the listings, in order; the last repeats
  size_t listings = 0;
  std::shared_ptr<test_support::ScriptedCredentials> credentials =
      std::make_shared<test_support::ScriptedCredentials>("acct");
  std::shared_ptr<Prompter> prompter = std::make_shared<Prompter>();
  std::shared_ptr<Prompt> prompt = std::make_shared<Prompt>();
  // The handler replaces the first %s with true or false; a further entry must spell out its own
  // state.
  std::string services = R"({"id":"github","display_name":"GitHub","connected":%s})";

  void SetUp() override {
    agents.on("GET", "/v1/mcp-services", [this](const HttpRequest&) {
      std::lock_guard lock(mu);
      // With {false, true} the listings read false, true, true and so on; an empty script means
      // not connected.
      bool connected =
          connected_after.empty() ? false : connected_after[std::min(listings, connected_after.size() - 1)];
      ++listings;
      std::string entry = services;
      entry.replace(entry.find("%s"), 2, connected ? "true" : "false");
      return HttpResponse::text(200, R"({"data":[)" + entry + "]}", "application/json");
    });
  }
  // The listings from now on answer `connected` in this order; the last one repeats.
  void script(std::vector<bool> connected) {
    std::lock_guard lock(mu);
    connected_after = std::move(connected);
    listings = 0;
  }
  // The 20 ms interval leaves room for many listings within the 2 s limit, which is also how long
  // the timeout case takes.
  Inputs inputs() {
    return Inputs{.credentials = credentials,
                  .connection_ui = prompt,
                  .prompter = prompter,
                  .managed_agents_url = agents.base_url(),
                  .blocking = rt.blocking_executor(),
                  .poll_interval = 20ms,
                  .time_limit = 2s};
  }
  dovek_tools::plugin_management::ToolAnswer request(std::string id, CancelToken cancel = {}) {
    return dovek_async::spawn(rt.executor(), request_connection(inputs(), std::move(id), "to file issues", cancel))
        .wait();
  }
  std::string status(const dovek_tools::plugin_management::ToolAnswer& a) {
    return a ? a->find("status")->as_string() : "error: " + a.error();
  }
};

TEST(ServiceIdTest, ExactIdsOnly) {
  for (std::string id : {"github", "a-b_c9", "x_y"}) EXPECT_TRUE(valid_service_id(id)) << id;
  for (std::string id : std::vector<std::string>{"", "_a", "a_", "a__b", "GitHub", "a.b", "a/b", std::string(65, 'a')})
    EXPECT_FALSE(valid_service_id(id)) << id;
  EXPECT_TRUE(valid_service_id(std::string(64, 'a')));
}

TEST_F(ConnectionTest, AnAccountAlreadyConnectedAnswersAtOnce) {
  script({true});
  // The epoch is shared by the whole process, so it is compared with its value beforehand, not
  // with a fixed number.
  const uint64_t before = INTEGRATIONS_EPOCH.load();
  auto r = request("github");
  EXPECT_EQ(status(r), "already_connected");
  EXPECT_EQ(r->find("activation")->as_string(), "next_user_turn");
  EXPECT_EQ(prompter->asked, 0u);
  EXPECT_EQ(INTEGRATIONS_EPOCH.load(), before + 1);
}

TEST_F(ConnectionTest, RefusedIdsAndUnknownServices) {
  // Capitals fail the form check before any listing; "gitlab" has a valid form and is refused
  // after the list is read.
  EXPECT_EQ(request("Git_Hub").error(), "Use an exact service_id from plugin or MCP discovery");
  EXPECT_EQ(request("gitlab").error(), "Service is not in your current Velmora service catalog. Check /plugins.");
  services =
      R"({"id":"github","display_name":"A","connected":%s},{"id":"github","display_name":"B","connected":false})";
  EXPECT_EQ(request("github").error(), "Service catalog contains an ambiguous service ID");
}

TEST_F(ConnectionTest, DeniedClosedConfirmedOrTimedOut) {
  // No answer is queued, so the prompter denies and the sign-in prompt is not shown.
  EXPECT_EQ(status(request("github")), "denied");
  EXPECT_EQ(prompt->shown, 0);

  prompter->answers = {ApprovalDecision::Approve};
  // The lookup before the approval takes the false, and the first poll takes the true.
  script({false, true});
  EXPECT_EQ(status(request("github")), "connected");

  prompter->answers = {ApprovalDecision::Approve};
  // The prompt closes at once while polling first sleeps 20 ms, so the prompt wins the race.
  prompt->closes = true;
  script({false});
  auto closed = request("github");
  EXPECT_EQ(status(closed), "cancelled");
  EXPECT_EQ(closed->find("message")->as_string(),
            "Sign-in verification was cancelled. No connection status was confirmed; browser authorization may still "
            "complete.");

  prompter->answers = {ApprovalDecision::Approve};
  // The script still answers false and the prompt stays open, which leaves the time limit to end
  // the race.
  prompt->closes = false;
  auto late = request("github");
  EXPECT_EQ(status(late), "timed_out");
  EXPECT_EQ(late->find("service_id")->as_string(), "github");

  prompter->answers = {ApprovalDecision::Approve};
  prompt->failure = "Could not prepare account setup. Check the account-management URL in /plugins.";
  EXPECT_EQ(request("github").error(), *prompt->failure);
}

TEST_F(ConnectionTest, AnotherAccountAfterTheApprovalIsUnavailable) {
  prompter->answers = {ApprovalDecision::Approve};
  // One credential each for the start, the lookup and the check after the approval. The third
  // belongs to another account, so the request ends before watch.
  credentials->push("tok-a", "acct");
  credentials->push("tok-b", "acct");
  credentials->push("tok-c", "other");
  dovek_log::Capture capture;
  EXPECT_EQ(request("github").error(), std::string(kConnectionUnavailable));
  // The answer is only the general sentence, so the actual reason has to be looked for in the log.
  bool logged = false;
  for (const auto& e : capture.events())
    for (const auto& f : e.fields) logged = logged || f.second == "stored login changed accounts; start a new session";
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace dovek_runtime::plugins::management::connections
