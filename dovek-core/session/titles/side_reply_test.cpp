#include "dovek-core/session/titles/side_reply.h"

#include <gtest/gtest.h>

#include "dovek-core/gateway/chat/retry_open.h"
#include "dovek-core/session/chat_session.h"
#include "testing/fake_gateway.h"

namespace dovek_core::session::side_reply {
namespace {

using dovek_execution_contracts::cancel::CancelToken;
using dovek_testing::FakeGateway;
using dovek_testing::GatewayReply;

// A content delta carrying `text` as a JSON string.
std::string text(std::string_view t) {
  std::string escaped;
  for (char c : t) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"choices":[{"delta":{"content":")" + escaped + R"("}}]})";
}
const std::string kStop = R"({"choices":[{"delta":{},"finish_reason":"stop"}]})";
const std::string kReasoning = R"({"choices":[{"delta":{"reasoning_content":")" + std::string(5000, 'r') + R"("}}]})";
const std::string kToolCall =
    R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})";

// `json` padded with spaces to `size` bytes.
std::string padded(std::string json, size_t size) { return json + std::string(size - json.size(), ' '); }

struct Case {
  std::string label;
  std::vector<std::string> events;
  std::optional<std::string> title;       // none: InvalidGeneratedTitle
  std::optional<std::string> suggestion;  // none: no suggestion
};

TEST(SideReply, TitlesAndSuggestionsFromOneReader) {
  const std::string title_json = R"({"title":"Fix login"})";
  std::vector<Case> cases{
      {"plain", {text(title_json), kStop}, "Fix login", std::nullopt},
      {"exactly 4096 bytes", {kReasoning, text(padded(title_json, 4096)), kStop}, "Fix login", std::nullopt},
      {"one byte more", {text(padded(title_json, 4097)), kStop}, std::nullopt, std::nullopt},
      {"no finish", {text(title_json)}, std::nullopt, std::nullopt},
      {"tool call after text", {text(title_json), kToolCall, kStop}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeGateway gw;
    gw.push_chat(GatewayReply::sse(c.events, false));
    gw.push_chat(GatewayReply::sse(c.events, false));
    PreparedRequest request{
        {}, gw.base_url(), dovek_http::Client(gateway::chat::retry_open::api_client_builder()), false};
    request.request.model = "m";
    auto t = title::generate_title(request, "tok", CancelToken());
    if (c.title) {
      ASSERT_TRUE(t) << t.error().to_string();
      EXPECT_EQ(*t, *c.title);
    } else {
      ASSERT_FALSE(t);
      EXPECT_TRUE(t.error().is<DovekError::InvalidGeneratedTitle>());
    }
    auto s = suggestion::run_suggestion(request, "tok", CancelToken());
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, std::nullopt);  // a title is no suggestion
  }
}

TEST(SideReply, GatewayFailureIsReturnedAndTheTokenGoesOnlyToKeyedProviders) {
  FakeGateway gw;
  gw.push_chat(GatewayReply::error(401, R"({"error":{"message":"expired"}})"));
  PreparedRequest request{
      {}, gw.base_url(), dovek_http::Client(gateway::chat::retry_open::api_client_builder()), false};
  auto s = suggestion::run_suggestion(request, "tok", CancelToken());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is<DovekError::TokenExpired>());
  EXPECT_EQ(gw.requests_to("/v1/chat/completions").at(0).header("authorization"),
            std::optional<std::string>("Bearer tok"));

  request.ollama = true;
  gw.push_chat(GatewayReply::sse({text(R"({"suggestion":"next"})"), kStop}));
  auto local = suggestion::run_suggestion(request, "tok", CancelToken());
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, std::optional<std::string>("next"));
  EXPECT_EQ(gw.requests_to("/v1/chat/completions").at(1).header("authorization"), std::nullopt);
}

}  // namespace
}  // namespace dovek_core::session::side_reply
