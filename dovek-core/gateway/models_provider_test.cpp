/*
 * Runs fetch_models to pin what a keyless provider changes and how an unresolved provider fails.
 * The keyless tests point ollama_config at a fake gateway, which supplies the replies and records
 * the requests.
 */
#include "dovek-core/gateway/models_provider.h"

#include <gtest/gtest.h>

#include "testing/fake_gateway.h"

namespace dovek_core::gateway::models {
namespace {

using dovek_testing::FakeGateway;
using dovek_testing::GatewayReply;

dovek_config::Config ollama_config(const std::string& base_url) {
  dovek_config::Config config = dovek_config::Config::default_config();
  config.model_providers["local"] = {dovek_config::ModelProviderKind::Ollama, base_url};
  config.default_model_provider = "local";
  return config;
}

TEST(FetchModels, KeylessProviderIsAskedWithoutTheToken) {
  FakeGateway gw;
  gw.set_models_body(R"({"data":[{"id":"llama","context_window":8192}]})");
  auto models = fetch_models(ollama_config(gw.base_url()), "secret");
  ASSERT_TRUE(models.has_value()) << models.error().to_string();
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].id, "llama");
  auto requests = gw.requests_to("/v1/models");
  ASSERT_EQ(requests.size(), 1u);
  // A token was passed in, so the missing header shows that it was withheld.
  EXPECT_FALSE(requests[0].header("Authorization"));
}

TEST(FetchModels, KeylessProvidersUnauthorizedIsAnApiError) {
  FakeGateway gw;
  // One queued reply is enough because a 401 is not retried. With a key the same status would give
  // TokenExpired, which has no status to check.
  gw.push_models(GatewayReply::error(401, "nope"));
  auto models = fetch_models(ollama_config(gw.base_url()), "secret");
  ASSERT_FALSE(models.has_value());
  auto* api = models.error().get<DovekError::Api>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status, 401);
}

TEST(FetchModels, UnknownProviderIsAConfigurationError) {
  dovek_config::Config config = dovek_config::Config::default_config();
  // The name has no provider behind it, so resolving fails before any request and no gateway is
  // needed.
  config.default_model_provider = "missing";
  auto models = fetch_models(config, "secret");
  ASSERT_FALSE(models.has_value());
  EXPECT_TRUE(models.error().is<DovekError::Configuration>());
}

}  // namespace
}  // namespace dovek_core::gateway::models
