/*
 * Runs the account-bound search token provider against scripted credentials and turns each outcome
 * into a string, so that tokens, refusals and cancellations compare alike. The request log of the
 * fake then shows whether, and with what, the provider was asked.
 */
#include "dovek-runtime/search_credentials.h"

#include <gtest/gtest.h>

#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-runtime/credentials_testing.h"
#include "dovek-tools/service/search_api.h"
#include "dovek-tools/service/search_api/grpc.h"
#include "execution-contracts/cancel.h"

namespace dovek_runtime::search_credentials {
namespace {

using dovek_execution_contracts::cancel::CancelToken;
using dovek_tools::search_api::SearchCredentialError;
using test_support::ScriptedCredentials;

constexpr const char* kAccount = "https://issuer.test\nuser-1";

// The token, or the failure's text ("cancelled" for a cancellation).
std::string answer(const std::shared_ptr<ScriptedCredentials>& creds, CancelToken cancel = {},
                   const std::function<void()>& meanwhile = {}) {
  // A new runtime for each call; state carried between calls lives in the credentials alone.
  dovek_async::Runtime rt(1, 1);
  auto search = for_account(creds, kAccount);
  auto task = dovek_async::spawn(rt.executor(), search->primary_token(std::move(cancel)));
  // Runs on the test thread while the task is in flight, before the wait blocks it.
  if (meanwhile) meanwhile();
  auto r = task.wait();
  if (r) return *r;
  if (std::holds_alternative<SearchCredentialError::Cancelled>(r.error().value)) return "cancelled";
  return std::get<SearchCredentialError::Unavailable>(r.error().value).message;
}

// The queued answers are used up in order: the right account, another user of the same issuer, and
// a blank account. The last two must fail with different messages.
TEST(SearchCredentials, ATokenOfTheSessionsAccountOnly) {
  auto creds = std::make_shared<ScriptedCredentials>(kAccount);
  creds->push("tok-a", kAccount);
  creds->push("tok-b", "https://issuer.test\nuser-2");
  creds->push("tok-c", " ");
  EXPECT_EQ(answer(creds), "tok-a");
  EXPECT_EQ(answer(creds), "stored login changed accounts; start a new session");
  EXPECT_EQ(answer(creds), "stored login has no stable account identity; sign in again");
  // Each call asks afresh, never with a token of its own to replace.
  EXPECT_EQ(creds->requests(), (std::vector<std::optional<std::string>>(3, std::nullopt)));
}

TEST(SearchCredentials, TheSessionsCancellationWins) {
  auto creds = std::make_shared<ScriptedCredentials>(kAccount);
  CancelToken before;
  before.cancel();
  EXPECT_EQ(answer(creds, before), "cancelled");
  // A token cancelled beforehand wins without the provider being asked at all.
  EXPECT_TRUE(creds->requests().empty());

  // A refresh that does not come back is given up when the session is cancelled.
  creds->hang = true;
  CancelToken during;
  EXPECT_EQ(answer(creds, during,
                   [&] {
                     // Cancelling only once the request has arrived makes this a cancellation in
                     // mid-flight; earlier, it could repeat the case above. A count of 1 is right
                     // because the first half made no request.
                     creds->wait_for_requests(1);
                     during.cancel();
                   }),
            "cancelled");
}

}  // namespace
}  // namespace dovek_runtime::search_credentials
