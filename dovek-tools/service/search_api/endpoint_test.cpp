#include "dovek-tools/service/search_api/endpoint.h"

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "dovek-tools/service/search_api/grpc.h"
#include "dovek-tools/service/search_api/web_run.h"
#include "env/environment.h"

namespace dovek_tools::search_api {
namespace {

// The endpoint a call uses: the variable when not blank, else the setting; then without its
// trailing slashes, as the backend keeps it.
TEST(SearchEndpointTest, VariableReplacesTheSettingWhenNotBlank) {
  struct Case {
    std::optional<std::string> variable;
    std::string configured;
    std::string want;
  };
  Case cases[] = {
      {std::nullopt, "https://search.example", "https://search.example"},
      {"", "https://search.example", "https://search.example"},
      {" \t\n", "https://search.example//", "https://search.example"},
      {" http://127.0.0.1:9/ \n", "https://search.example", "http://127.0.0.1:9"},
      {"unix:///tmp/s.sock", "https://search.example", "unix:///tmp/s.sock"},
      {std::nullopt, "https://search.example/v2///", "https://search.example/v2"},
      {std::nullopt, "///", ""},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    if (c.variable) vars.emplace("SEARCH_API_V2_URL", *c.variable);
    dovek_env::Environment env(std::move(vars), std::nullopt);
    EXPECT_EQ(grpc::trim_endpoint(search_endpoint(env, c.configured)), c.want) << c.variable.value_or("<unset>");
  }
}

struct NoCredentials final : SearchCredentialProvider {
  [[nodiscard]] dovek_async::Async<std::expected<std::string, SearchCredentialError>> primary_token(
      dovek_execution_contracts::cancel::CancelToken) const override {
    co_return std::unexpected(SearchCredentialError{SearchCredentialError::Cancelled{}});
  }
};

TEST(SearchEndpointTest, ABackendWithoutCredentialsGivesItsReason) {
  for (std::string_view reason : {kRegistryAuthUnavailable, kLoginRequired}) {
    auto without = search_backend("https://search.example", nullptr, reason);
    ASSERT_NE(without->unavailable_reason(), nullptr);
    EXPECT_EQ(*without->unavailable_reason(), reason);
    EXPECT_EQ(without->service(), nullptr);
    auto with = search_backend("https://search.example", std::make_shared<NoCredentials>(), reason);
    EXPECT_NE(with->service(), nullptr);
    EXPECT_EQ(with->unavailable_reason(), nullptr);
  }
}

}  // namespace
}  // namespace dovek_tools::search_api
