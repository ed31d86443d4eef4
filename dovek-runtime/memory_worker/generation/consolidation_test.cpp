/*
 * Runs generate_consolidation against a fake gateway with scripted replies and checks what was
 * sent and what came back. The fixture points the config at the gateway, and its tests queue a
 * reply with push_chat before call() uses it up. Covered are the fixed prompt, the exact request
 * body, the size and event limits, and gateway errors before and during the stream.
 */
#include "dovek-runtime/memory_worker/generation/consolidation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "config/config.h"
#include "formats/json_value.h"
#include "testing/block_on.h"
#include "testing/fake_gateway.h"

namespace dovek_runtime::memory_worker::generation::consolidation {
namespace {

using dovek_core::DovekError;
using dovek_testing::GatewayReply;

// The text goes in unescaped, so a caller must pass quotes already escaped for JSON, as the
// request test does.
std::string text_chunk(const std::string& text) { return R"({"choices":[{"delta":{"content":")" + text + R"("}}]})"; }
const std::string kUsage = R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12}})";
const std::string kFinish = R"({"choices":[{"delta":{},"finish_reason":"stop"}]})";
const std::string kReasoning = R"({"choices":[{"delta":{"reasoning_content":"hm"}}]})";
const std::string kToolCall =
    R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"x","arguments":"{}"}}]}}]})";

class ConsolidationCallTest : public ::testing::Test {
 protected:
  ConsolidationCallTest() { config.development.api_url = gateway.base_url(); }

  [[nodiscard]] std::expected<std::string, DovekError> call() {
    return dovek_testing::block_on_value(
        runtime.executor(), generate_consolidation("tok-1", config, "memory-model", R"({"scope":"global"})"));
  }

  // Declared before the runtime and so destroyed after it: the gateway still stands while the
  // runtime winds down.
  dovek_testing::FakeGateway gateway;
  dovek_config::Config config;
  dovek_async::Runtime runtime{2, 2};
};

TEST(ConsolidationInstructions, AreTheFixedFourLines) {
  std::vector<size_t> lengths;
  for (size_t at = 0;;) {
    const size_t nl = kConsolidationSystemPrompt.find('\n', at);
    lengths.push_back((nl == std::string_view::npos ? kConsolidationSystemPrompt.size() : nl) - at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  // The four lines add up to 764 bytes and the three newlines bring 767. An edit that changes the
  // prompt's length needs both expectations redone.
  EXPECT_EQ(kConsolidationSystemPrompt.size(), 767u);
  EXPECT_EQ(lengths, (std::vector<size_t>{68, 24, 92, 580}));
}

TEST_F(ConsolidationCallTest, SendsTheFixedRequestAndCollectsTheText) {
  // Usage and finish events sit between the pieces, and text follows the finish, to show that
  // neither stops nor enters the collected answer. The trailing space shows that nothing is
  // trimmed.
  gateway.push_chat(GatewayReply::sse({text_chunk("{\\\"topics\\\":"), kUsage, text_chunk("[]"), kFinish,
                                       text_chunk(",\\\"consumed_source_ids\\\":[]} ")}));
  EXPECT_EQ(call().value(), R"({"topics":[],"consumed_source_ids":[]} )");
  const auto requests = gateway.requests_to("/v1/chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  dovek_formats::json::Object system{{"role", "system"}, {"content", std::string(kConsolidationSystemPrompt)}};
  dovek_formats::json::Object user{{"role", "user"}, {"content", R"({"scope":"global"})"}};
  const dovek_formats::json::Value expected(dovek_formats::json::Object{
      {"model", "memory-model"},
      {"messages", dovek_formats::json::Array{system, user}},
      {"temperature", 0.0},
      {"max_tokens", 4096},
      {"stream", true},
      {"serving_mode", "standard"},
      {"reasoning_effort", "none"},
  });
  // Compares the whole body, so a field added to the request fails here as well as a changed one.
  EXPECT_EQ(dovek_formats::json::parse(requests[0].body).value(), expected) << requests[0].body;
}

TEST_F(ConsolidationCallTest, RefusesAnythingButBoundedText) {
  // Two halves make 65536 bytes, exactly kMaxConsolidationAnswerBytes; the second case adds a
  // single byte to that.
  const std::string half(32768, 'x');
  struct Case {
    std::string name;
    GatewayReply reply;
    std::optional<std::string> text;  // none: the error below
    std::string error = "";
  };
  const Case cases[] = {
      {"exactly the limit", GatewayReply::sse({text_chunk(half), text_chunk(half)}), half + half},
      {"one byte more", GatewayReply::sse({text_chunk(half), text_chunk(half), text_chunk("y")}), std::nullopt,
       "api stream interrupted: memory consolidator output exceeded its limit"},
      {"reasoning first", GatewayReply::sse({kReasoning, text_chunk("{}")}), std::nullopt,
       "api stream interrupted: memory consolidator returned a disallowed event"},
      {"a tool call", GatewayReply::sse({text_chunk("{"), kToolCall}), std::nullopt,
       "api stream interrupted: memory consolidator returned a disallowed event"},
      {"no text", GatewayReply::sse({kFinish}), ""},
  };
  for (const Case& c : cases) {
    gateway.push_chat(c.reply);
    auto got = call();
    // Whether text is set, not what it holds, picks the expected outcome.
    if (c.text) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.text) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().is<DovekError::StreamInterrupted>()) << c.name;
      EXPECT_EQ(got.error().to_string(), c.error) << c.name;
    }
  }
}

TEST_F(ConsolidationCallTest, PassesTheGatewaysErrorsOn) {
  // Refused with a status before any event is read: opening fails, and the error is handed on as
  // TokenExpired.
  gateway.push_chat(GatewayReply::error(401, R"({"error":{"message":"expired"}})"));
  auto expired = call();
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().is<DovekError::TokenExpired>()) << expired.error().to_string();

  gateway.push_chat(GatewayReply::sse({text_chunk("partial"), R"({"error":{"message":"overloaded"}})"}));
  auto failed = call();
  ASSERT_FALSE(failed);
  // The text before the error is lost, and the error is of another kind than the one used for this
  // call's own refusals.
  EXPECT_FALSE(failed.error().is<DovekError::StreamInterrupted>()) << failed.error().to_string();
}

}  // namespace
}  // namespace dovek_runtime::memory_worker::generation::consolidation
