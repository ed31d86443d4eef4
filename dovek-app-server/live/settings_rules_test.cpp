/*
 * Exercises both rule checks and the credential lookup against a fake gateway that lists three
 * models. The fixture assembles one `GatewayContext`, and the helpers `speed` and `effort` run a
 * check on the runtime and block until it answers. Two tables cover accepted, replaced and refused
 * values; the last test changes the context and the credentials to produce answers that cannot be
 * had.
 */
#include "dovek-app-server/live/settings_rules.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/api/identity_testing.h"
#include "testing/fake_gateway.h"

namespace dovek_app_server::live::settings_rules {
namespace {

namespace v1 = dovek_protocol::v1;
using api::identity::test_support::FakeCredentials;

// m-standard serves standard only and reasons at low or medium (default low); m-flat has no
// reasoning; m-fast serves fast too.
constexpr const char* kModels = R"({"object":"list","data":[
  {"id":"m-standard","supported_serving_modes":["standard"],"reasoning_levels":["low","medium"],
   "default_reasoning_effort":"low"},
  {"id":"m-flat","supported_serving_modes":["standard","fast"],"reasoning_levels":[]},
  {"id":"m-fast","supported_serving_modes":["standard","fast","ultra_fast"],"reasoning_levels":["high"]}]})";

// The context shares `credentials` with the fixture, so a test that changes the account there
// changes what the next lookup sees.
class SettingsRulesTest : public ::testing::Test {
 protected:
  SettingsRulesTest() {
    gateway.set_models_body(kModels);
    // Must equal the context's account, or the lookup would yield an empty token and the
    // authorization check in the serving mode test would fail.
    credentials->account = "acct";
    dovek_config::Config config;
    config.development.api_url = gateway.base_url();
    context = GatewayContext{.config = std::make_shared<const dovek_config::Config>(std::move(config)),
                             .account = "acct",
                             .credentials = credentials,
                             .blocking = std::make_shared<const dovek_async::Executor>(rt.blocking_executor())};
  }
  [[nodiscard]] std::expected<Speed, v1::Error> speed(std::string provider, std::string model, Speed mode, bool keep) {
    return dovek_async::spawn(
               rt.executor(),
               check_serving_mode(
                   context, Request{.provider = std::move(provider), .model = std::move(model), .keep_current = keep},
                   mode))
        .wait();
  }
  [[nodiscard]] std::expected<std::optional<ReasoningEffort>, v1::Error> effort(std::string provider, std::string model,
                                                                                std::optional<ReasoningEffort> asked,
                                                                                bool keep) {
    return dovek_async::spawn(
               rt.executor(),
               check_reasoning_effort(
                   context, Request{.provider = std::move(provider), .model = std::move(model), .keep_current = keep},
                   asked))
        .wait();
  }

  // Declared first so that it is destroyed last, after the gateway and the context that holds its
  // blocking executor.
  dovek_async::Runtime rt{2, 2};
  dovek_testing::FakeGateway gateway;
  std::shared_ptr<FakeCredentials> credentials = std::make_shared<FakeCredentials>();
  GatewayContext context;
};

TEST_F(SettingsRulesTest, ServingModes) {
  struct Row {
    const char* provider;
    const char* model;
    Speed asked;
    bool keep;
    // Set exactly in the rows without a refusal; the loop dereferences it only in that branch.
    std::optional<Speed> gives;
    const char* refusal;
  };
  // For another provider the refusal says "Fast mode" even when UltraFast was asked, while a
  // refusal based on the listing names the mode asked for. The "unlisted" row shows that an
  // unknown model is let through.
  const Row rows[] = {
      {"local", "any", Speed::Standard, false, Speed::Standard, nullptr},
      {"local", "any", Speed::UltraFast, false, std::nullopt, "Fast mode is only available for Velmora models"},
      {"local", "any", Speed::Fast, true, Speed::Standard, nullptr},
      {"velmora", "m-standard", Speed::Fast, false, std::nullopt, "Fast mode is unavailable for m-standard"},
      {"velmora", "m-standard", Speed::UltraFast, false, std::nullopt, "Ultra-fast mode is unavailable for m-standard"},
      {"velmora", "m-standard", Speed::Fast, true, Speed::Standard, nullptr},
      {"velmora", "m-fast", Speed::UltraFast, false, Speed::UltraFast, nullptr},
      {"velmora", "unlisted", Speed::Fast, false, Speed::Fast, nullptr},
  };
  for (const Row& row : rows) {
    auto got = speed(row.provider, row.model, row.asked, row.keep);
    const std::string name = std::string(row.provider) + "/" + row.model + "/" + std::string(row.asked.name());
    if (row.refusal) {
      ASSERT_FALSE(got) << name;
      EXPECT_EQ(got.error().code, v1::ErrorCode::InvalidParams) << name;
      EXPECT_EQ(got.error().message, row.refusal) << name;
    } else {
      ASSERT_TRUE(got) << name << ": " << got.error().message;
      EXPECT_EQ(*got, *row.gives) << name;
    }
  }
  // Standard and other providers never ask the gateway; the models were listed with the
  // session's own token.
  const auto asked = gateway.requests_to("/v1/models");
  // Of the eight rows three use "local", which is settled without a request; the five "velmora"
  // rows list the models once each, with nothing reused between checks.
  EXPECT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked.front().header("Authorization"), "Bearer tok");
}

TEST_F(SettingsRulesTest, ReasoningEfforts) {
  using E = ReasoningEffort;
  struct Row {
    const char* model;
    std::optional<ReasoningEffort> asked;
    bool keep;
    // The outer optional is empty for a refusal; an empty inner one means success with no effort.
    // That is why such rows spell out `std::optional<ReasoningEffort>()`: a plain `std::nullopt`
    // would empty the outer one.
    std::optional<std::optional<ReasoningEffort>> gives;
    const char* refusal;
  };
  // Neither the chat-model ids nor "unlisted" appear in `kModels`, yet the first two get an effort
  // of their own while the last keeps the XHigh asked for. `E::None` is a value here, distinct
  // from having no effort.
  const Row rows[] = {
      {"m-standard", std::nullopt, false, std::optional<ReasoningEffort>(), nullptr},
      {"m-standard", E::Medium, false, E::Medium, nullptr},
      {"m-standard", E::High, false, std::nullopt,
       "m-standard does not support reasoning effort high; it supports low, medium"},
      {"m-standard", E::High, true, E::Low, nullptr},  // the model's default
      {"m-flat", E::High, false, std::nullopt, "m-flat does not support reasoning effort"},
      {"m-flat", E::High, true, std::optional<ReasoningEffort>(), nullptr},
      {"chat-model-smart", E::Max, false, E::Low, nullptr},
      {"chat-model-fast", E::High, false, E::None, nullptr},
      {"unlisted", E::XHigh, false, E::XHigh, nullptr},
  };
  for (const Row& row : rows) {
    auto got = effort("velmora", row.model, row.asked, row.keep);
    const std::string name = std::string(row.model) + "/" + (row.asked ? std::string(row.asked->name()) : "none");
    if (row.refusal) {
      ASSERT_FALSE(got) << name;
      EXPECT_EQ(got.error().code, v1::ErrorCode::InvalidParams) << name;
      EXPECT_EQ(got.error().message, row.refusal) << name;
    } else {
      ASSERT_TRUE(got) << name << ": " << got.error().message;
      EXPECT_EQ(*got, *row.gives) << name;
    }
  }
}

// A gateway that cannot be asked, and a credential of another account, never refuse a value.
TEST_F(SettingsRulesTest, UnknownAnswersAllow) {
  // Only the configuration is replaced, so the credential still matches and it is the listing that
  // fails. The tables above show both values refused for m-standard when the gateway answers, so
  // acceptance here comes from the failed listing.
  dovek_config::Config unreachable;
  unreachable.development.api_url = "http://127.0.0.1:1";
  context.config = std::make_shared<const dovek_config::Config>(std::move(unreachable));
  auto fast = speed("velmora", "m-standard", Speed::Fast, false);
  ASSERT_TRUE(fast);
  EXPECT_EQ(*fast, Speed::Fast);
  auto high = effort("velmora", "m-standard", ReasoningEffort::High, false);
  ASSERT_TRUE(high);
  EXPECT_EQ(*high, ReasoningEffort::High);

  credentials->account = "someone-else";
  auto token = dovek_async::spawn(rt.executor(), catalog_credential(context, "velmora")).wait();
  EXPECT_EQ(token, "");
  // With the account restored the token returns, which ties the empty result above to the account
  // mismatch. The "local" lookup then stays empty even though the account matches.
  credentials->account = "acct";
  EXPECT_EQ(dovek_async::spawn(rt.executor(), catalog_credential(context, "velmora")).wait(), "tok");
  EXPECT_EQ(dovek_async::spawn(rt.executor(), catalog_credential(context, "local")).wait(), "");
}

}  // namespace
}  // namespace dovek_app_server::live::settings_rules
