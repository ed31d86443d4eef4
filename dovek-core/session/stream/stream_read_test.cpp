#include "dovek-core/session/stream/stream_read.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "log/log.h"
#include "testing/fake_gateway.h"

namespace dovek_core::session::stream_read {
namespace {

using dovek_execution_contracts::cancel::CancelToken;
using dovek_testing::FakeGateway;
using dovek_testing::GatewayReply;
using dovek_testing::HttpChunk;
using dovek_testing::HttpResponse;
using namespace std::chrono_literals;
namespace open_stream = dovek_core::gateway::chat::open_stream;

std::string data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

constexpr std::string_view kHello = R"({"choices":[{"delta":{"content":"Hel"}}]})";
constexpr std::string_view kLo = R"({"choices":[{"delta":{"content":"lo"}}]})";
constexpr std::string_view kStop = R"({"choices":[{"delta":{},"finish_reason":"stop"}]})";
constexpr std::string_view kUsage =
    R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})";

struct Read {
  std::optional<DovekError> error;
  Response response;
  std::vector<std::string> texts;
  // The text and reasoning deltas in their order, each marked with its kind.
  std::vector<std::string> deltas;
  int usages = 0;
  int finishes = 0;
  std::vector<input_progress::ToolInputProgress> progress;
};

Read read(FakeGateway& gw, Windows windows = {}, const CancelToken& cancel = CancelToken(),
          std::function<void(std::string_view)> on_text = {}, gateway::chat::ReadPace pace = {},
          bool keep_deltas = false) {
  dovek_http::Client client(gateway::chat::retry_open::api_client_builder());
  gateway::chat::ChatRequest request;
  request.model = "m";
  request.messages.push_back({"user", std::string("hi"), {}, {}});
  uint32_t retries = 0;
  auto stream = open_stream::open_with_retries({client, gw.base_url(), "tok", false}, request, cancel, retries);
  EXPECT_TRUE(stream.has_value());
  if (pace) stream->pace_reads(std::move(pace), keep_deltas);
  Read r;
  Sink sink;
  sink.text = [&](std::string_view t) {
    r.texts.emplace_back(t);
    r.deltas.push_back("text: " + std::string(t));
    if (on_text) on_text(t);
  };
  sink.reasoning = [&](std::string_view t) { r.deltas.push_back("reasoning: " + std::string(t)); };
  sink.usage = [&](const auto&) { ++r.usages; };
  sink.finish = [&](const auto&) { ++r.finishes; };
  sink.tool_input_progress = [&](const auto& p) { r.progress.push_back(p); };
  dovek_async::Runtime timers(1, 1);
  r.error = read_response(*stream, r.response, cancel, sink, timers.executor(), windows);
  return r;
}

TEST(ReadResponse, TextFinishAndUsage) {
  FakeGateway gw;
  gw.push_chat(GatewayReply::sse({std::string(kHello), std::string(kLo), std::string(kStop), std::string(kUsage)}));
  auto r = read(gw);
  EXPECT_FALSE(r.error) << r.error->to_string();
  EXPECT_EQ(r.response.text, "Hello");
  EXPECT_EQ(r.texts, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(r.usages, 1);
  EXPECT_EQ(r.finishes, 2);  // the finish reason and the end marker
  EXPECT_TRUE(r.response.completion_marker);
  EXPECT_TRUE(r.response.visible_output);
}

TEST(ReadResponse, UsageOnlyIsAnEventButNoActivityAndTheCutStreamIsInterrupted) {
  FakeGateway gw;
  gw.push_chat(GatewayReply::sse({std::string(kUsage)}, false));
  auto r = read(gw);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->to_string(), "api stream interrupted: stream ended before a completion marker");
  EXPECT_TRUE(r.response.received_any_event);
  EXPECT_FALSE(r.response.model_activity);
  EXPECT_FALSE(r.response.visible_output);
}

TEST(ReadResponse, InactivityWindows) {
  struct Case {
    std::vector<std::string_view> before_silence;
    Windows windows;
    bool timed_out;
  };
  const Case cases[] = {
      // No activity yet: the first-event window applies.
      {{}, {40ms, 10s}, true},
      // After a text delta the shorter window applies.
      {{kHello}, {10s, 40ms}, true},
      // A usage event is no activity: the long window still applies.
      {{kUsage}, {40ms, 10s}, true},
      // Silence after the completion marker ends the stream cleanly.
      {{kHello, kStop}, {10s, 40ms}, false},
  };
  for (const Case& c : cases) {
    FakeGateway gw;
    std::vector<HttpChunk> chunks;
    for (auto event : c.before_silence) chunks.push_back({data(event), 0ms});
    chunks.push_back({data(kLo), 400ms});
    gw.push_chat(GatewayReply{HttpResponse::streamed(std::move(chunks))});
    dovek_log::Capture logs;
    auto start = std::chrono::steady_clock::now();
    auto r = read(gw, c.windows);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 350ms);
    if (c.timed_out) {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->to_string(), "api stream stopped producing model events for 1s");
      // The warning names the window that passed, in seconds as a decimal number.
      std::vector<std::pair<std::string, std::string>> fields;
      for (const auto& e : logs.events())
        if (e.message == "chat stream model-event deadline exceeded") fields = e.fields;
      EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                            {"idle_secs", "0.04"},
                            {"received_event", c.before_silence.empty() ? "false" : "true"},
                            {"is_tool_followup", "false"}}));
    } else {
      EXPECT_FALSE(r.error) << r.error->to_string();
      EXPECT_EQ(r.response.text, "Hel");
    }
  }
}

TEST(ReadResponse, ToolCallFragmentsKeepTheFirstIdAndJoinArguments) {
  FakeGateway gw;
  gw.push_chat(GatewayReply::sse({
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"read_file","arguments":"{\"pa"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"b","function":{"arguments":"th\":1}"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":""}}]}}]})",
      std::string(kStop),
  }));
  auto r = read(gw);
  EXPECT_FALSE(r.error);
  ASSERT_EQ(r.response.calls.size(), 1u);
  EXPECT_EQ(r.response.calls[0].id, "a");
  EXPECT_EQ(r.response.calls[0].name, "read_file");
  EXPECT_EQ(r.response.calls[0].arguments, R"({"path":1})");
  EXPECT_EQ(r.response.argument_fragments, 2u);
  // A progress record was shown, so the stream's end clears it.
  ASSERT_FALSE(r.progress.empty());
  EXPECT_EQ(r.progress.back(), input_progress::ToolInputProgress{});
}

TEST(ReadResponse, CancellationKeepsWhatArrivedWithoutAnError) {
  FakeGateway gw;
  gw.push_chat(GatewayReply{HttpResponse::streamed({{data(kHello), 0ms}, {data(kLo), 2s}})});
  CancelToken cancel;
  auto start = std::chrono::steady_clock::now();
  auto r = read(gw, {}, cancel, [&](std::string_view) { cancel.cancel(); });
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.response.text, "Hel");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// A paced stream whose first read's next one waits until the four deltas after it are in the
// socket: text, two reasoning deltas, two text deltas, then the end.
Read read_paced_burst(bool keep_deltas) {
  FakeGateway gw;
  std::mutex mu;
  std::condition_variable written;
  size_t writing = 0;  // the chunk about to be written
  auto reply = HttpResponse::streamed({{data(kHello), 0ms},
                                       {data(R"({"choices":[{"delta":{"reasoning_content":"hm"}}]})"), 300ms},
                                       {data(R"({"choices":[{"delta":{"reasoning_content":" ok"}}]})"), 0ms},
                                       {data(kLo), 0ms},
                                       {data(R"({"choices":[{"delta":{"content":" you"}}]})"), 0ms},
                                       {data(kStop), 0ms},
                                       {"data: [DONE]\n\n", 0ms}});
  reply.on_chunk_write = [&](size_t chunk) {
    std::lock_guard lock(mu);
    writing = chunk;
    written.notify_all();
  };
  gw.push_chat(GatewayReply{std::move(reply)});
  int paces = 0;
  auto pace = [&](std::chrono::steady_clock::time_point now) {
    if (paces++ == 0) {
      std::unique_lock lock(mu);
      written.wait_for(lock, 30s, [&] { return writing >= 5; });
    }
    return now;
  };
  return read(gw, {}, CancelToken(), {}, pace, keep_deltas);
}

// A paced stream's next read waits for its time; what came meanwhile is read in one go, and its
// text goes on as one delta, as does each run of reasoning, in their order.
TEST(ReadResponse, APacedStreamHandsOnTheTextOfOneReadAsOneDelta) {
  auto r = read_paced_burst(/*keep_deltas=*/false);
  EXPECT_FALSE(r.error) << r.error->to_string();
  EXPECT_EQ(r.deltas, (std::vector<std::string>{"text: Hel", "reasoning: hm ok", "text: lo you"}));
  EXPECT_EQ(r.response.text, "Hello you");
  EXPECT_EQ(r.finishes, 2);
}

// A stream paced for viewers in other processes reads what came in one go too, but hands on each
// delta as the gateway sent it.
TEST(ReadResponse, APacedStreamThatKeepsDeltasHandsOnEachAsSent) {
  auto r = read_paced_burst(/*keep_deltas=*/true);
  EXPECT_FALSE(r.error) << r.error->to_string();
  EXPECT_EQ(r.deltas,
            (std::vector<std::string>{"text: Hel", "reasoning: hm", "reasoning:  ok", "text: lo", "text:  you"}));
  EXPECT_EQ(r.response.text, "Hello you");
  EXPECT_EQ(r.finishes, 2);
}

// A read paced far ahead still ends when the turn is cancelled while it waits.
TEST(ReadResponse, CancellationEndsAPacedReadsWait) {
  FakeGateway gw;
  gw.push_chat(GatewayReply{HttpResponse::streamed({{data(kHello), 0ms}, {data(kLo), 100ms}, {data(kStop), 0ms}})});
  CancelToken cancel;
  std::thread canceller;
  auto r = read(
      gw, {}, cancel,
      [&](std::string_view) {
        canceller = std::thread([cancel] {
          std::this_thread::sleep_for(200ms);
          cancel.cancel();
        });
      },
      [](std::chrono::steady_clock::time_point now) { return now + std::chrono::hours(1); });
  canceller.join();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.texts, (std::vector<std::string>{"Hel"}));
}

TEST(ReadResponse, GatewayErrorObjectEndsTheRead) {
  FakeGateway gw;
  gw.push_chat(GatewayReply::sse({std::string(kHello), R"({"error":{"message":"overloaded"}})"}));
  auto r = read(gw);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->is<DovekError::ModelStream>());
  EXPECT_EQ(r.response.text, "Hel");
}

}  // namespace
}  // namespace dovek_core::session::stream_read
