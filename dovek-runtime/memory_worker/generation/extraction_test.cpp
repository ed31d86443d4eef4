/*
 * Drives the extraction call against a fake gateway and checks the request it sends, the text it
 * hands back and the errors it turns bad streams into. The fixture points a configuration at that
 * gateway; a test queues a reply, makes the call and compares either the text or the printed
 * error. Most cases use the blocking form on the test's own thread. The last two spawn the
 * awaitable form on a runtime, once to its end and once aborted midway.
 */
#include "dovek-runtime/memory_worker/generation/extraction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "execution-contracts/cancel.h"
#include "formats/json_value.h"
#include "formats/record.h"
#include "log/log.h"
#include "testing/fake_gateway.h"

namespace dovek_runtime::memory_worker::generation::extraction {
namespace {

using dovek_testing::FakeGateway;
using dovek_testing::GatewayReply;

// to_json supplies the quotes and escapes, so the text must be passed raw: NO_ becomes
// {"choices":[{"delta":{"content":"NO_"}}]}, one streamed piece of an answer.
std::string text_event(std::string_view text) {
  return R"({"choices":[{"delta":{"content":)" + dovek_formats::to_json(std::string(text)) + "}}]}";
}
constexpr std::string_view kFinish = R"({"choices":[{"delta":{},"finish_reason":"stop"}]})";

class ExtractionCallTest : public ::testing::Test {
 protected:
  // The address is known only once the fake gateway exists, so it is filled in here and not in an
  // initialiser of config_.
  ExtractionCallTest() { config_.development.api_url = gateway_.base_url(); }
  [[nodiscard]] std::expected<std::string, dovek_core::DovekError> call(bool project = true) {
    return collect_memory_candidates("tok", config_, "memory-model", "Episode 1:\nUser request", project, {});
  }
  // Folds both outcomes into one string, so that a table can hold them in one column. The "ok: "
  // prefix keeps an empty answer apart from an error: a stream without text gives exactly "ok: ".
  std::string error_of(bool project = true) {
    auto r = call(project);
    return r ? "ok: " + *r : r.error().to_string();
  }

  FakeGateway gateway_;
  dovek_config::Config config_;
};

TEST(ExtractionRequest, TheInstructionsAndTheRequest) {
  std::string_view system = system_message();
  // The size and the line lengths pin the wording without repeating it: 229 + 942 + 373 + 495 is
  // 2039, and the three newlines between the four lines make 2042. An edit of the instructions has
  // to update both checks.
  EXPECT_EQ(system.size(), 2042u);
  std::vector<size_t> lengths;
  size_t start = 0;
  for (size_t nl = system.find('\n'); nl != std::string_view::npos; nl = system.find('\n', start)) {
    lengths.push_back(nl - start);
    start = nl + 1;
  }
  // The last line has no newline after it, so the loop does not see it and its length is added
  // here.
  lengths.push_back(system.size() - start);
  EXPECT_EQ(lengths, (std::vector<size_t>{229, 942, 373, 495}));
  EXPECT_EQ(user_message("T", false), "Project scope available: no\n\nT");
  EXPECT_EQ(user_message("T", true), "Project scope available: yes\n\nT");
}

TEST_F(ExtractionCallTest, SendsTheFixedRequestAndCollectsTheText) {
  // Has to exist before the call, since the usage event checked at the end is logged while the
  // call runs.
  dovek_log::Capture capture;
  gateway_.push_chat(GatewayReply::sse(
      {text_event("NO_"), text_event("REPLY"), std::string(kFinish),
       R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":4,"total_tokens":30,"cache_read_input_tokens":3}})"}));
  EXPECT_EQ(error_of(/*project=*/false), "ok: NO_REPLY");
  auto requests = gateway_.requests_to("/v1/chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  auto body = dovek_formats::json::parse(requests[0].body);
  ASSERT_TRUE(body);
  const auto& b = *body;
  EXPECT_EQ(b.find("model")->as_string(), "memory-model");
  EXPECT_EQ(b.find("stream")->as_bool(), true);
  EXPECT_EQ(b.find("max_tokens")->dump(), "4096");
  EXPECT_EQ(b.find("temperature")->dump(), "0.0");
  EXPECT_EQ(b.find("serving_mode")->as_string(), "standard");
  EXPECT_EQ(b.find("reasoning_effort")->as_string(), "none");
  EXPECT_EQ(b.find("stream_options")->dump(), R"({"include_usage":true})");
  // An extraction request offers no tools at all; the keys are absent, not empty.
  EXPECT_EQ(b.find("tools"), nullptr);
  EXPECT_EQ(b.find("tool_choice"), nullptr);
  const auto& messages = b.find("messages")->as_array();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].find("role")->as_string(), "system");
  EXPECT_EQ(messages[0].find("content")->as_string(), system_message());
  EXPECT_EQ(messages[1].find("role")->as_string(), "user");
  EXPECT_EQ(messages[1].find("content")->as_string(), "Project scope available: no\n\nEpisode 1:\nUser request");
  bool logged = false;
  for (const auto& e : capture.events()) {
    if (e.message != "memory extractor usage") continue;
    logged = true;
    EXPECT_EQ(e.level, dovek_log::Level::Debug);
    using F = std::vector<std::pair<std::string, std::string>>;
    // The input count is the total less the output, 30 - 4 = 26, and not the 10 that the gateway
    // reports as prompt_tokens.
    EXPECT_EQ(e.fields, (F{{"input_tokens", "26"}, {"output_tokens", "4"}, {"cache_read_tokens", "3"}}));
  }
  EXPECT_TRUE(logged);
}

TEST_F(ExtractionCallTest, StreamsThatBreakTheRules) {
  struct Case {
    std::string name;
    std::vector<std::string> events;
    std::string expected;
  };
  // Two halves make 32768 bytes, exactly kMaxAnswerBytes, which still passes; the single "y" of
  // the next case is byte 32769 and fails the call. The limit therefore holds for the sum of the
  // pieces, not for one event.
  std::string half(16384, 'x');
  const std::vector<Case> cases = {
      {"exactly the limit", {text_event(half), text_event(half), std::string(kFinish)}, "ok: " + half + half},
      {"one byte more",
       {text_event(half), text_event(half), text_event("y")},
       "api stream interrupted: memory extractor exceeded the output byte limit"},
      {"reasoning first",
       {R"({"choices":[{"delta":{"reasoning_content":"hmm"}}]})", text_event("NO_REPLY")},
       "api stream interrupted: memory extractor returned a disallowed event"},
      {"a tool call",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"x","arguments":"{}"}}]}}]})"},
       "api stream interrupted: memory extractor returned a disallowed event"},
      {"no text", {std::string(kFinish)}, "ok: "},
  };
  for (const auto& c : cases) {
    gateway_.push_chat(GatewayReply::sse(c.events));
    // The name tells which row failed, as the rows share this one line. In the reasoning row the
    // valid text that follows does not rescue the call.
    EXPECT_EQ(error_of(), c.expected) << c.name;
  }
}

TEST_F(ExtractionCallTest, GatewayRefusalsComeBackUnchanged) {
  gateway_.push_chat(GatewayReply::error(401, R"({"error":{"message":"expired"}})"));
  auto expired = call();
  ASSERT_FALSE(expired);
  // The kind matters beyond this test: call_with_token fetches a new token only for TokenExpired,
  // so a 401 reported as Api would end the job's attempt without a second call.
  EXPECT_TRUE(expired.error().is<dovek_core::DovekError::TokenExpired>()) << expired.error().to_string();
  gateway_.push_chat(GatewayReply::error(400, R"({"error":{"message":"bad"}})"));
  auto bad = call();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<dovek_core::DovekError::Api>()) << bad.error().to_string();
}

TEST_F(ExtractionCallTest, TheAsyncFormRunsOffTheEventLoop) {
  gateway_.push_chat(GatewayReply::sse({text_event("NO_REPLY"), std::string(kFinish)}));
  dovek_async::Runtime runtime(1, 1);
  std::optional<std::expected<std::string, dovek_core::DovekError>> answer;
  auto task = dovek_async::spawn(runtime.executor(), request_memory_candidates("tok", config_, "m", "T", true));
  answer = task.wait();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, "NO_REPLY");
}

// The worker's shut-down aborts a call whose answer has not come yet: the stream is cancelled and
// the abort ends while the gateway still holds its answer back.
TEST_F(ExtractionCallTest, AnAbortedCallEndsWithoutWaitingForTheAnswer) {
  // Fulfilled by the gateway's handler once the request has arrived, so the abort below hits a
  // call that is really under way and not one that has yet to start.
  std::promise<void> asked;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> held_to_the_end = false;
  gateway_.on_chat([&asked, released, &held_to_the_end](const dovek_testing::HttpRequest&) {
    asked.set_value();
    // The wait is bounded so that a call that ignores the abort fails the test instead of hanging
    // it: the flag is set only if ten seconds pass without a release.
    if (released.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) held_to_the_end = true;
  });
  gateway_.push_chat(GatewayReply::sse({text_event("NO_REPLY"), std::string(kFinish)}));
  dovek_async::Runtime runtime(1, 1);
  auto task = dovek_async::spawn(runtime.executor(), request_memory_candidates("tok", config_, "m", "T", true));
  asked.get_future().wait();
  task.abort();
  EXPECT_THROW(task.wait(), boost::system::system_error);
  // Must be read before the release below. A false flag here shows that the abort ended while the
  // handler was still waiting.
  EXPECT_FALSE(held_to_the_end.load());
  release.set_value();
}

}  // namespace
}  // namespace dovek_runtime::memory_worker::generation::extraction
