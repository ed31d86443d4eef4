#include "dovek-app-server/tooling/tool_set.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "dovek-app-server/api/identity_testing.h"
#include "dovek-tools/service/search_api/endpoint.h"
#include "dovek-tools/service/search_api/web_run.h"
#include "testing/fake_gateway.h"
#include "testing/temp_home.h"

namespace dovek_app_server::tooling {
namespace {

using E = dovek_config::model_options::ReasoningEffort;

// The effort a saved session's model will use: the aliases and a session without an effort are
// settled without the gateway; otherwise its model list decides, notes dropped.
TEST(ResolveThreadEffortTest, TheModelDecides) {
  dovek_testing::FakeGateway gateway;
  gateway.set_models_body(
      R"({"data":[{"id":"m1","reasoning_levels":["low","medium"],"default_reasoning_effort":"medium"},)"
      R"({"id":"m2","reasoning_levels":[]}]})");
  dovek_config::Config config;
  config.development.api_url = gateway.base_url();
  struct Row {
    const char* model;
    std::optional<E> asked;
    std::optional<E> gives;
  };
  const Row settled_here[] = {
      {"chat-model-fast", E::High, E::None}, {"chat-model-smart", E::Max, E::Low}, {"m1", std::nullopt, std::nullopt}};
  for (const Row& row : settled_here)
    EXPECT_EQ(resolve_thread_effort(config, row.model, row.asked, "tok"), row.gives) << row.model;
  EXPECT_TRUE(gateway.requests_to("/v1/models").empty());
  const Row listed[] = {{"m1", E::Low, E::Low},
                        {"m1", E::High, E::Medium},
                        {"m2", E::High, std::nullopt},
                        {"unlisted", E::XHigh, E::XHigh}};
  for (const Row& row : listed)
    EXPECT_EQ(resolve_thread_effort(config, row.model, row.asked, "tok"), row.gives) << row.model;
}

// A keyless account ("local:" and anything) signs in to no service: its search answers that a
// login is needed. Any other account, "local" without the colon too, searches as itself.
TEST(BuildDispatcherTest, OnlyASignedInAccountSearches) {
  dovek_async::Runtime rt{1, 1};
  dovek_testing::TempDir dir;
  auto paths = dovek_config::paths::Paths::from_root(dir.path()).value();
  auto credentials = std::make_shared<api::identity::test_support::FakeCredentials>();
  for (auto [account, signed_in] : {std::pair{"local:me", false}, std::pair{"localhost-user", true}}) {
    SessionAccount who{account, credentials};
    dovek_runtime::tools::NativeToolServices services;
    services.context.workspace_root = dir.path();
    auto built = build_dispatcher({.paths = paths,
                                   .config = dovek_config::Config{},
                                   .services = std::move(services),
                                   .prompter = nullptr,
                                   .account = who,
                                   .environment = nullptr,
                                   .mcp = SessionMcp::pending(paths, "s1", who),
                                   .routing = {}},
                                  rt.executor());
    ASSERT_TRUE(built) << built.error().to_string();
    const auto& search = built->reloader->current().registry->context().search_backend;
    ASSERT_NE(search, nullptr);
    if (signed_in) {
      EXPECT_EQ(search->unavailable_reason(), nullptr) << account;
    } else {
      ASSERT_NE(search->unavailable_reason(), nullptr) << account;
      EXPECT_EQ(*search->unavailable_reason(), dovek_tools::search_api::kLoginRequired);
    }
    EXPECT_GT(built->reloader->native_tool_count(), 0u);
  }
}

}  // namespace
}  // namespace dovek_app_server::tooling
