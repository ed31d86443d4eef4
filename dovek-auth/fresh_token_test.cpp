/*
 * Runs with_fresh_token against scripted calls and renewals, then checks which token each attempt
 * carried, which tokens were renewed past and what answer came back. The script decides refusals
 * by call order and records the tokens as it goes, so one table row describes a whole exchange.
 * The second test gives the repeat attempt its own function and shows that it takes the place of
 * the first call after a renewal.
 */
#include "dovek-auth/fresh_token.h"

#include <gtest/gtest.h>

#include <vector>

#include "async/runtime.h"
#include "async/task.h"

namespace dovek_auth::fresh_token {
namespace {

// The tokens each call was made with and those renewed past, for one script of answers.
struct Script {
  std::vector<bool> refusals;  // one per call: whether the service refuses it
  bool renewal_fails = false;
  std::vector<std::string> calls;
  std::vector<std::string> renewed_past;
};

[[nodiscard]] std::expected<std::string, std::string> run(Script& script) {
  dovek_async::Runtime rt(1);
  auto body = [&]() -> dovek_async::Async<std::expected<std::string, std::string>> {
    auto call = [&](std::string token) -> dovek_async::Async<std::expected<std::string, int>> {
      // The number of calls recorded so far is the index of this one, so the lookup has to come
      // before the push. A call beyond the end of the script makes at() throw instead of reading
      // past the vector.
      const bool refused = script.refusals.at(script.calls.size());
      script.calls.push_back(token);
      if (refused) co_return std::unexpected(401);
      co_return "answer with " + token;
    };
    auto renew = [&](std::string refused) -> dovek_async::Async<std::expected<std::string, std::string>> {
      // Recorded before the outcome is chosen, so a renewal that fails still shows up in the
      // expectations.
      script.renewed_past.push_back(refused);
      if (script.renewal_fails) co_return std::unexpected(std::string("sign in again"));
      co_return std::string("fresh");
    };
    auto calling = with_fresh_token(
        std::string("stale"), call, [](const std::expected<std::string, int>& r) { return !r && r.error() == 401; },
        renew);
    auto called = co_await std::move(calling);
    if (!called) co_return std::unexpected(called.error());
    // There are two layers here: the outer result fails when the renewal failed, the inner one is
    // the last call's own answer. A lasting 401 becomes "refused 401", while a failed renewal
    // keeps its text "sign in again".
    if (!*called) co_return std::unexpected("refused " + std::to_string(called->error()));
    co_return **called;
  };
  return dovek_async::spawn(rt.executor(), body()).wait();
}

TEST(WithFreshToken, RefreshesOnceAfterARefusal) {
  struct Case {
    const char* name;
    std::vector<bool> refusals;
    bool renewal_fails;
    std::expected<std::string, std::string> result;
    std::vector<std::string> calls;
    std::vector<std::string> renewed_past;
  };
  // With refusals {true, true} the calls are "stale" and "fresh" but "stale" is the one token
  // renewed past: a second 401 is returned, not renewed again. When the renewal fails no second
  // call follows, so that row needs one refusal.
  const Case cases[] = {
      {"accepted", {false}, false, "answer with stale", {"stale"}, {}},
      {"refused, then accepted", {true, false}, false, "answer with fresh", {"stale", "fresh"}, {"stale"}},
      {"refused twice: the second answer stands",
       {true, true},
       false,
       std::unexpected("refused 401"),
       {"stale", "fresh"},
       {"stale"}},
      {"the renewal fails", {true}, true, std::unexpected("sign in again"), {"stale"}, {"stale"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script{.refusals = c.refusals, .renewal_fails = c.renewal_fails, .calls = {}, .renewed_past = {}};
    EXPECT_EQ(run(script), c.result);
    EXPECT_EQ(script.calls, c.calls);
    EXPECT_EQ(script.renewed_past, c.renewed_past);
  }
}

TEST(WithFreshToken, TheSecondCallMayBeAnother) {
  dovek_async::Runtime rt(1);
  std::vector<std::string> made;
  auto call = [&](std::string token) -> dovek_async::Async<int> {
    made.push_back("start with " + token);
    co_return 401;
  };
  auto again = [&](std::string token) -> dovek_async::Async<int> {
    made.push_back("go on with " + token);
    co_return 200;
  };
  auto renew = [](std::string) -> dovek_async::Async<std::expected<std::string, std::string>> {
    co_return std::string("fresh");
  };
  // The last argument serves the attempt after the renewal. The 401 from call leads to renew, and
  // again then receives "fresh" and supplies the final 200.
  auto body = with_fresh_token(
      std::string("stale"), call, [](int status) { return status == 401; }, renew, again);
  EXPECT_EQ(dovek_async::spawn(rt.executor(), std::move(body)).wait(), 200);
  EXPECT_EQ(made, (std::vector<std::string>{"start with stale", "go on with fresh"}));
}

}  // namespace
}  // namespace dovek_auth::fresh_token
