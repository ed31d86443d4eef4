#include "dovek-cli/cmd/registry_build.h"

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-runtime/credentials.h"
#include "dovek-tools/service/image_gen/backend.h"
#include "dovek-tools/service/search_api/web_run.h"
#include "env/environment.h"
#include "log/log.h"
#include "testing/temp_home.h"

namespace velmora::cmd::registry_build {
namespace {

dovek_env::Environment env_with(std::optional<std::string> search) {
  std::map<std::string, std::string, std::less<>> vars;
  if (search) vars["SEARCH_API_V2_URL"] = *search;
  return dovek_env::Environment(std::move(vars), std::nullopt);
}

class NoCredentials : public dovek_runtime::credentials::CredentialProvider {
 public:
  [[nodiscard]] dovek_async::Async<std::expected<dovek_runtime::credentials::AccessCredential, dovek_runtime::Error>>
  credential(std::optional<std::string>) const override {
    co_return dovek_runtime::credentials::AccessCredential::create("tok", "acct");
  }
  [[nodiscard]] dovek_async::Async<std::expected<void, dovek_runtime::Error>> drain() const override {
    co_return std::expected<void, dovek_runtime::Error>();
  }
  std::optional<std::string> signed_in_account() const override { return std::nullopt; }
};

class RegistryBuildTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::Config config = dovek_config::Config::default_config();
  dovek_config::paths::Paths paths = dovek_config::paths::Paths::from_root(state_root()).value();

  RegistryInputs inputs() {
    RegistryInputs in;
    in.config = &config;
    in.paths = &paths;
    in.environment = std::make_shared<const dovek_env::Environment>(env_with("http://127.0.0.1:9/"));
    in.services.context.workspace_root = home();
    return in;
  }
};

TEST_F(RegistryBuildTest, WithoutSignInSearchSaysAuthIsUnavailable) {
  auto r = build_tool_registry(inputs());
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& ctx = (*r)->context();
  ASSERT_TRUE(ctx.search_backend);
  ASSERT_TRUE(ctx.search_backend->unavailable_reason());
  EXPECT_EQ(*ctx.search_backend->unavailable_reason(), "velmora auth is unavailable for this registry");
  EXPECT_TRUE(ctx.read_file_cache);
  EXPECT_TRUE(ctx.environment);
  EXPECT_FALSE(ctx.image_service);
}

TEST_F(RegistryBuildTest, SignedInRunsGetTheSearchService) {
  auto in = inputs();
  in.credential = RunCredential{std::make_shared<NoCredentials>(), "acct"};
  auto r = build_tool_registry(std::move(in));
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)->context().search_backend->service());
  const auto& images = (*r)->context().image_service;
  ASSERT_TRUE(images);
  EXPECT_EQ(images->root, state_root() / "image-operations");
}

TEST_F(RegistryBuildTest, ABlankedImageSettingLeavesTheRunWithoutImages) {
  for (int blank : {0, 1}) {
    auto in = inputs();
    in.credential = RunCredential{std::make_shared<NoCredentials>(), "acct"};
    if (blank == 0) config.development.image_api_url.clear();
    if (blank == 1) config.development.storage_api_url.clear();
    auto r = build_tool_registry(std::move(in));
    ASSERT_TRUE(r) << blank;
    EXPECT_FALSE((*r)->context().image_service) << blank;
    config = dovek_config::Config::default_config();
  }
}

TEST(CronBrowserApproval, RefusedAndLoggedWithTheTool) {
  using dovek_tools::approval::ApprovalRequest;
  const struct {
    ApprovalRequest request;
    const char* tool;
  } rows[] = {
      {{ApprovalRequest::BrowserOrigin{"browser_navigate", "pelko", "https://a.example", "open"}}, "browser_navigate"},
      {{ApprovalRequest::ExternalCommand{"ls", "/"}}, "Native command"},
  };
  for (const auto& r : rows) {
    dovek_log::Capture capture;
    EXPECT_EQ(deny_cron_browser_approval(r.request), dovek_execution_contracts::outcome::ApprovalDecision::Deny);
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, dovek_log::Level::Warn);
    EXPECT_EQ(events[0].message,
              "mandatory browser-origin approval denied in noninteractive cron; run browser work from an interactive "
              "root session");
    EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{{"tool", r.tool}}));
  }
}

}  // namespace
}  // namespace velmora::cmd::registry_build
