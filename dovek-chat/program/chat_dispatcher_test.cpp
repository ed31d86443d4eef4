/*
 * Checks that `provider_settings` marks the built-in gateway only for the exact, case-sensitive
 * name "velmora": "Velmora" and "local" do not get it under a default configuration.
 */
#include "dovek-chat/program/chat_dispatcher.h"

#include <gtest/gtest.h>

namespace velmora::cmd::chat_dispatcher {
namespace {

TEST(ModelListRequestTest, OnlyTheMakersGatewayUsesTheAccountsCredential) {
  const dovek_config::Config config;
  EXPECT_TRUE(provider_models::provider_settings(config, "velmora", "t").builtin_gateway);
  EXPECT_FALSE(provider_models::provider_settings(config, "Velmora", "t").builtin_gateway);
  EXPECT_FALSE(provider_models::provider_settings(config, "local", "t").builtin_gateway);
}

}  // namespace
}  // namespace velmora::cmd::chat_dispatcher
