#include "dovek-tools/service/search_api/endpoint.h"

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "dovek-tools/service/search_api/grpc.h"
#include "dovek-tools/service/search_api/web_run.h"
#include "env/environment.h"

namespace dovek_tools::search_api {
namespace {

TEST(SearchEndpointTest, VariableReplacesTheSettingWhenNotBlank) {
  struct Case {
    std::optional<std::string> variable;
    std::string want;
  };
  Case cases[] = {
      {std::nullopt, "https://search.example"},     {"", "https://search.example"},
      {" \t\n", "https://search.example"},          {" http://127.0.0.1:9/ \n", "http://127.0.0.1:9/"},
      {"unix:///tmp/s.sock", "unix:///tmp/s.sock"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    if (c.variable) vars.emplace("SEARCH_API_V2_URL", *c.variable);
    dovek_env::Environment env(std::move(vars), std::nullopt);
    EXPECT_EQ(search_endpoint(env, "https://search.example"), c.want) << c.variable.value_or("<unset>");
  }
}

struct NoCredentials final : SearchCredentialProvider {
  [[nodiscard]] dovek_async::Async<std::expected<std::string, SearchCredentialError>> primary_token(
      dovek_execution_contracts::cancel::CancelToken) const override {
    co_return std::unexpected(SearchCredentialError{SearchCredentialError::Cancelled{}});
  }
};

TEST(SearchEndpointTest, RegistryBackendNeedsCredentials) {
  dovek_env::Environment env;
  auto without = registry_search_backend(env, "https://search.example", nullptr);
  ASSERT_NE(without->unavailable_reason(), nullptr);
  EXPECT_EQ(*without->unavailable_reason(), "velmora auth is unavailable for this registry");
  EXPECT_EQ(without->service(), nullptr);
  auto with = registry_search_backend(env, "https://search.example", std::make_shared<NoCredentials>());
  EXPECT_NE(with->service(), nullptr);
  EXPECT_EQ(with->unavailable_reason(), nullptr);
}

}  // namespace
}  // namespace dovek_tools::search_api
