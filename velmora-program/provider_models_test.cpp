/*
 * Runs lookups and descriptions end to end against a fake gateway, and checks the number shift and
 * the built-in provider test without one. The fixture points the config at the gateway and shares
 * one runtime between the helpers, which block until the background work has answered. The fixed
 * model list holds one model the catalog lacks and one id listed twice, so the tests can tell
 * which source and which duplicate an answer came from.
 */
#include "velmora-program/provider_models.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "testing/fake_gateway.h"

namespace velmora_program::provider_models {
namespace {

class ProviderModelsTest : public ::testing::Test {
 protected:
  // The two "gpt-5.2" rows differ only in context_window, 1 and 2, which shows which of them was
  // picked.
  ProviderModelsTest() {
    config_.development.api_url = gateway_.base_url();
    gateway_.set_models_body(R"({"data":[{"id":"own-model","reasoning_levels":["low","high"]},)"
                             R"({"id":"gpt-5.2","context_window":1},{"id":"gpt-5.2","context_window":2}]})");
  }
  struct Answer {
    LookupOutcome outcome;
    std::optional<ModelEntry> entry;
    std::thread::id thread;
  };
  // The promise moves into the callback, so the callback can only be moved, never copied. A second
  // call would throw from set_value, and a callback destroyed without being called makes get()
  // throw instead of waiting forever.
  Answer lookup(std::string_view provider, std::string_view model) {
    std::promise<Answer> promise;
    auto answer = promise.get_future();
    lookup_model(config_, {provider, model}, "token", rt_.executor(), rt_.blocking_executor(),
                 [p = std::move(promise)](LookupOutcome o, std::optional<ModelEntry> e) mutable {
                   p.set_value({o, std::move(e), std::this_thread::get_id()});
                 });
    return answer.get();
  }
  std::optional<ModelEntry> describe(std::string provider, std::string model) {
    return dovek_async::spawn(rt_.executor(), describe_model(config_, std::move(provider), std::move(model), "token",
                                                             rt_.blocking_executor()))
        .wait();
  }

  dovek_testing::FakeGateway gateway_;
  dovek_config::Config config_;
  // Declared last so that it is destroyed first, while the gateway and config its tasks use still
  // exist.
  dovek_async::Runtime rt_{2, 2};
};

TEST_F(ProviderModelsTest, LookupFindsWhatTheProviderListsOrSaysWhyNot) {
  Answer own = lookup("velmora", "own-model");
  EXPECT_EQ(own.outcome, LookupOutcome::Found);
  ASSERT_TRUE(own.entry);
  EXPECT_EQ(own.entry->id, "own-model");
  // "low" and "high" are levels 2 and 4 counted from 0, and model_entry adds one to each.
  EXPECT_EQ(own.entry->efforts, (std::vector<int32_t>{3, 5}));
  // The callback must not run on the thread that called lookup_model.
  EXPECT_NE(own.thread, std::this_thread::get_id());

  Answer twice = lookup("velmora", "gpt-5.2");
  ASSERT_TRUE(twice.entry);
  EXPECT_EQ(twice.entry->context_window, 1u);

  // Only the case differs from a listed id, which is enough for no match.
  Answer missing = lookup("velmora", "GPT-5.2");
  EXPECT_EQ(missing.outcome, LookupOutcome::NotFound);
  EXPECT_FALSE(missing.entry);

  // The list request is refused here, which must be reported as Failed and not as NotFound, since
  // nothing is known about the model.
  gateway_.push_models(dovek_testing::GatewayReply::error(401, R"({"error":{"message":"no"}})"));
  Answer failed = lookup("velmora", "own-model");
  EXPECT_EQ(failed.outcome, LookupOutcome::Failed);
  // A provider that cannot even be resolved cannot be asked either.
  EXPECT_EQ(lookup("nobody", "own-model").outcome, LookupOutcome::Failed);
}

TEST_F(ProviderModelsTest, DescriptionsComeFromTheCatalogCheckedAgainstTheList) {
  auto smart = describe("openai", "chat-model-smart");  // no such provider configured: no list
  ASSERT_TRUE(smart);
  EXPECT_EQ(smart->label, "Smart");
  EXPECT_EQ(smart->description, "Best for complex reasoning and careful answers");
  EXPECT_EQ(smart->provider, "openai");

  auto listed = describe("velmora", "gpt-5.2");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->label, "GPT-5.2");
  // The number is that of the first listed duplicate, so the label comes from the catalog and the
  // context window from the provider's list.
  EXPECT_EQ(listed->context_window, 1u);
  EXPECT_FALSE(describe("velmora", "own-model"));         // listed, not in the catalog
  EXPECT_FALSE(describe("velmora", "chat-model-smart"));  // in the catalog, not listed
  EXPECT_FALSE(describe("openai", "GPT-5.2"));            // a label is no identifier
}

TEST(ModelEntry, EffortLevelsMoveToTheProtocolNumbers) {
  ProviderModelEntry e{.id = "m",
                       .label = "M",
                       .description = "d",
                       .provider = "p",
                       .efforts = {0, 2},
                       .context_window = 9,
                       .supports_tool_result_images = true};
  // The defaulted comparison covers every field, so one that model_entry forgot to copy would fail
  // here.
  EXPECT_EQ(model_entry(e), (ModelEntry{.id = "m",
                                        .label = "M",
                                        .description = "d",
                                        .provider = "p",
                                        .efforts = {1, 3},
                                        .context_window = 9,
                                        .supports_tool_result_images = true}));
}

TEST(ModelListRequestTest, OnlyTheMakersGatewayUsesTheAccountsCredential) {
  const dovek_config::Config config;
  // The provider name is compared exactly: "velmora" is the built-in one, "Velmora" is not.
  EXPECT_TRUE(provider_settings(config, "velmora", "t").builtin_gateway);
  EXPECT_FALSE(provider_settings(config, "Velmora", "t").builtin_gateway);
  EXPECT_FALSE(provider_settings(config, "local", "t").builtin_gateway);
}

}  // namespace
}  // namespace velmora_program::provider_models
