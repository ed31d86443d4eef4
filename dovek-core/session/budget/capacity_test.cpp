/*
 * Runs the capacity look-up along each of its sources: a configured window, a list from an
 * injected fetch, and a real fetch against a fake gateway. The sessions start without a capacity
 * and use provider acme and model large-1, so the key is acme/large-1. Call counters show when the
 * cache or the configuration made a fetch needless, and the cancellation tests check that no
 * capacity is stored.
 */
#include "dovek-core/session/budget/capacity.h"

#include <gtest/gtest.h>

#include <thread>

#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/session_testing.h"
#include "testing/fake_gateway.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_core::session::capacity {
namespace {

using dovek_execution_contracts::cancel::CancelToken;
using gateway::models::Model;

class CapacityTest : public test_support::SessionTest {
 protected:
  ChatSession session() {
    ChatSession s = plain_session();
    s.provider_name = "acme";
    s.model = "large-1";
    return s;
  }
};

// Optional arguments left out stay empty in the entry, like fields the gateway did not send.
Model listed(std::string id, std::optional<uint64_t> window, std::optional<uint64_t> max_tokens = std::nullopt,
             std::optional<bool> attachments = std::nullopt) {
  Model m;
  m.id = std::move(id);
  m.context_window = window;
  m.default_max_tokens = max_tokens;
  m.supports_attachments = attachments;
  return m;
}

ModelListFetch fixed_list(std::vector<Model> models, int* calls) {
  // The list is copied on each call, so one fetch can answer several times; the counter behind the
  // pointer must outlive it.
  return [models = std::move(models), calls](const ChatSession&, std::stop_token) {
    ++*calls;
    return std::expected<std::vector<Model>, DovekError>(models);
  };
}

TEST_F(CapacityTest, ConfiguredWindowsGiveTheDefaultReserve) {
  struct Case {
    uint64_t window;
    std::optional<uint64_t> reserve;  // none: InvalidContextCapacity {window, 1}
  };
  // A tenth of 1,000,000 would be 100,000, so the cap applies; 640,000 is where the tenth meets
  // the cap exactly. Windows of 1 and 0 are not larger than their reserve of 1 and fail.
  for (const Case& c : {Case{200'000, 20'000}, Case{1'000'000, 64'000}, Case{640'000, 64'000}, Case{9, 1}, Case{5, 1},
                        Case{1, std::nullopt}, Case{0, std::nullopt}}) {
    SCOPED_TRACE(c.window);
    ChatSession s = session();
    s.model_context_windows["acme/large-1"] = c.window;
    int calls = 0;
    // An empty list would end in ContextCapacityUnavailable, so success here also shows that the
    // configuration was used.
    auto r = resolve_context_capacity(s, CancelToken(), fixed_list({}, &calls));
    EXPECT_EQ(calls, 0);
    if (c.reserve) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, Resolution::Resolved);
      ASSERT_TRUE(s.capacity);
      EXPECT_EQ(s.capacity->context_window, c.window);
      EXPECT_EQ(s.capacity->output_reservation, *c.reserve);
      // Only a model list can tell whether the model takes images.
      EXPECT_FALSE(s.accepts_images.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      auto* e = r.error().get<DovekError::InvalidContextCapacity>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->window, c.window);
      EXPECT_EQ(e->output, 1u);
      EXPECT_FALSE(s.capacity);
    }
  }
}

TEST_F(CapacityTest, ModelListTakesTheFirstEntryOfTheModelAndCaches) {
  ChatSession s = session();
  int calls = 0;
  // The second large-1 entry differs in every other field, so a search that took the last match
  // would fail the checks below.
  auto fetch = fixed_list({listed("other", 1'000), listed("large-1", 100'000, 8'000, /*attachments=*/true),
                           listed("large-1", 50'000, /*max_tokens=*/std::nullopt, /*attachments=*/false)},
                          &calls);
  ASSERT_EQ(resolve_context_capacity(s, CancelToken(), fetch).value(), Resolution::Resolved);
  EXPECT_EQ(s.capacity->context_window, 100'000u);
  EXPECT_EQ(s.capacity->output_reservation, 8'000u);
  EXPECT_EQ(s.accepts_images, std::optional<bool>(true));
  // The capacity is already on the session, so none of these calls reaches the fetch.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(resolve_context_capacity(s, CancelToken(), fetch).has_value());
  EXPECT_EQ(calls, 1);

  // A model switch clears what was learned; the next resolution asks again.
  s.context_budget.calibration = std::pair<uint64_t, uint64_t>(5, 4);
  s.post_compaction_prompt_tokens = 10;
  // The switch has to drop the cached capacity as well, or the next resolution would return early
  // and the count would stay at 1.
  ASSERT_TRUE(s.switch_model("other").has_value());
  EXPECT_FALSE(s.context_budget.calibration);
  EXPECT_FALSE(s.post_compaction_prompt_tokens);
  ASSERT_TRUE(resolve_context_capacity(s, CancelToken(), fetch).has_value());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(s.capacity->context_window, 1'000u);
  // The entry for other lists no output maximum, so the reserve is a tenth of 1,000.
  EXPECT_EQ(s.capacity->output_reservation, 100u);
}

TEST_F(CapacityTest, ListingFailures) {
  struct Case {
    std::vector<Model> models;
    bool unavailable;  // else InvalidContextCapacity
  };
  // The cases are a model that is not listed, one listed without a window, and one whose output
  // maximum fills its whole window. In the second, an output maximum of 10 does not make up for
  // the missing window.
  for (const Case& c : {Case{{}, true}, Case{{listed("large-1", /*window=*/std::nullopt, 10)}, true},
                        Case{{listed("large-1", 128'000, 128'000)}, false}}) {
    ChatSession s = session();
    int calls = 0;
    auto r = resolve_context_capacity(s, CancelToken(), fixed_list(c.models, &calls));
    ASSERT_FALSE(r.has_value());
    if (c.unavailable) {
      auto* e = r.error().get<DovekError::ContextCapacityUnavailable>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->model, "acme/large-1");
    } else {
      EXPECT_TRUE(r.error().is<DovekError::InvalidContextCapacity>());
    }
    EXPECT_FALSE(s.capacity);
  }
}

TEST_F(CapacityTest, FetchErrorIsReturned) {
  ChatSession s = session();
  auto r = resolve_context_capacity(s, CancelToken(), [](const ChatSession&, std::stop_token) {
    // The fetch's own error must come through and not turn into ContextCapacityUnavailable.
    return std::expected<std::vector<Model>, DovekError>(std::unexpected(DovekError::TokenExpired{}));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<DovekError::TokenExpired>());
}

TEST_F(CapacityTest, CancellationDuringTheFetchWinsAndStoresNothing) {
  ChatSession s = session();
  CancelToken cancel;
  bool stop_seen = false;
  auto r = resolve_context_capacity(s, cancel, [&](const ChatSession&, std::stop_token stop) {
    // The stop token is read straight after cancelling, so the stop must be passed on within
    // cancel() itself. The list returned below would give a valid capacity, which shows that the
    // cancellation wins over it.
    cancel.cancel();
    stop_seen = stop.stop_requested();
    return std::expected<std::vector<Model>, DovekError>(std::vector<Model>{listed("large-1", 100'000)});
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Resolution::Cancelled);
  EXPECT_TRUE(stop_seen);
  EXPECT_FALSE(s.capacity);
}

TEST_F(CapacityTest, CancellationWakesTheGatewayFetch) {
  dovek_testing::FakeGateway gw;
  // Failing replies keep the fetch in its retries until the cancellation arrives.
  for (int i = 0; i < 3; ++i) gw.push_models(dovek_testing::GatewayReply::error(503, "{}"));
  ChatSession s = session();
  s.provider_base_url = gw.base_url();
  CancelToken cancel;
  // Declared after the gateway and the token, so the thread is joined before either is destroyed.
  std::jthread canceller([&] {
    // Waiting for the first request makes sure that the cancellation falls within the fetch and
    // not before it.
    EXPECT_TRUE(dovek_testing::wait_until([&] { return !gw.requests_to("/v1/models").empty(); }));
    cancel.cancel();
  });
  auto r = resolve_context_capacity(s, cancel);  // the back-off wait is cut short
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Resolution::Cancelled);
  EXPECT_FALSE(s.capacity);
}

TEST_F(CapacityTest, GatewayListingWithTheSessionsToken) {
  dovek_testing::FakeGateway gw;
  // No output maximum is listed, so the reserve is 64,000 / 10 = 6,400.
  gw.set_models_body(R"({"data":[{"id":"large-1","context_window":64000,"supports_attachments":false}]})");
  ChatSession s = session();
  // Extra slashes at the end of the base URL must still lead to /v1/models.
  s.provider_base_url = gw.base_url() + "//";
  ASSERT_EQ(resolve_context_capacity(s, CancelToken()).value(), Resolution::Resolved);
  EXPECT_EQ(s.capacity->output_reservation, 6'400u);
  EXPECT_EQ(s.accepts_images, std::optional<bool>(false));
  auto requests = gw.requests_to("/v1/models");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), std::optional<std::string>("Bearer token"));
}

}  // namespace
}  // namespace dovek_core::session::capacity
