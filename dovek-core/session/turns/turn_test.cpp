#include "dovek-core/session/turns/turn.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "dovek-core/session/turns/turn_testing.h"
#include "testing/http_server.h"

namespace dovek_core::session::turn {
namespace {

using dovek_testing::GatewayReply;
using namespace test_support;
using namespace turn_events;

TEST_F(TurnTest, PlainTextTurnWritesUserAssistantAndUsage) {
  ChatSession s = session();
  // Left from an earlier response; the opened stream clears them.
  s.response_record = "earlier";
  s.response_records = {"earlier"};
  gateway.push_chat(answer("Hello"));
  ASSERT_TRUE(turn(s, "hi"));
  EXPECT_FALSE(s.response_record);
  EXPECT_TRUE(s.response_records.empty());
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"user", "usage", "assistant"}));
  ASSERT_EQ(s.history.size(), 2u);
  EXPECT_EQ(sink.all<AssistantText>().size(), 1u);
  ASSERT_EQ(sink.all<Usage>().size(), 1u);
  EXPECT_EQ(sink.all<Usage>()[0].input_tokens, 50u);
  EXPECT_EQ(s.goal_turn_tokens, 55u);
}

TEST_F(TurnTest, TwoToolCallsRunAndReturnInCallOrder) {
  ChatSession s = session();
  gateway.push_chat(GatewayReply::sse({tool_call(0, "c1", "first"), tool_call(1, "c2", "second"), kStop}));
  gateway.push_chat(answer("done"));
  ASSERT_TRUE(turn(s, "go"));
  auto follow_up = body(1);
  auto one = follow_up.find("out of first"), two = follow_up.find("out of second");
  ASSERT_NE(one, std::string::npos);
  ASSERT_NE(two, std::string::npos);
  EXPECT_LT(one, two);
  EXPECT_EQ(kinds(s),
            (std::vector<std::string>{"user", "assistant", "tool_result", "tool_result", "usage", "assistant"}));
  EXPECT_EQ(sink.all<ToolCallEnd>().size(), 2u);
}

TEST_F(TurnTest, OneToolImagesEventPerCallAfterItsEnd) {
  ChatSession s = session();
  gateway.push_chat(GatewayReply::sse({tool_call(0, "c1", "shot"), kStop}));
  gateway.push_chat(answer("seen"));
  ASSERT_TRUE(turn(s, "look"));
  std::vector<std::string> order;
  for (const auto& e : sink.events) {
    if (std::holds_alternative<ToolCallEnd>(e)) order.push_back("end");
    if (auto* images = std::get_if<ToolImages>(&e)) {
      order.push_back("images");
      EXPECT_EQ(images->call_id, "c1");
      EXPECT_EQ(images->images.size(), 1u);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"end", "images"}));
}

TEST_F(TurnTest, SteeringInputJoinsTheNextRequest) {
  ChatSession s = session();
  auto source = std::make_shared<Steering>();
  source->waiting = UserInput::text_only("also this");
  s.turn_input = source;
  gateway.push_chat(answer("first"));
  gateway.push_chat(answer("second"));
  ASSERT_TRUE(turn(s, "start"));
  ASSERT_EQ(gateway.requests_to("/v1/chat/completions").size(), 2u);
  EXPECT_EQ(body(0).find("also this"), std::string::npos);
  EXPECT_NE(body(1).find("also this"), std::string::npos);
  EXPECT_EQ(source->finished_with, std::vector<bool>{true});
  EXPECT_EQ(s.history.size(), 4u);
}

// The engine's blocking work (the stream, the commits) runs on the turn's own thread, never on the
// runtime's, whose single thread here also runs the tool batch.
TEST_F(TurnTest, TheTurnBlocksItsOwnThreadAndTheRuntimeRunsTheTools) {
  dovek_async::Runtime one(1, 1);
  auto on_one = options;
  on_one.runtime = &one;
  std::promise<std::thread::id> io;
  dovek_async::post(one.executor(), [&io] { io.set_value(std::this_thread::get_id()); });
  const auto io_thread = io.get_future().get();
  std::mutex mu;
  std::vector<std::thread::id> text_threads;
  sink.on_event = [&](const TurnEvent& e) {
    std::lock_guard lock(mu);
    if (std::holds_alternative<AssistantText>(e)) text_threads.push_back(std::this_thread::get_id());
  };
  ChatSession s = session();
  gateway.push_chat(GatewayReply::sse({text("looking"), tool_call(0, "c1", "first"), kStop}));
  gateway.push_chat(answer("done"));
  auto r = run_turn_and_wait(one, {.session = &s,
                                   .input = UserInput::text_only("go"),
                                   .dispatch = tools,
                                   .sink = &sink,
                                   .cancel = cancel,
                                   .options = &on_one});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"user", "assistant", "tool_result", "usage", "assistant"}));
  ASSERT_EQ(text_threads.size(), 2u);
  EXPECT_NE(text_threads[0], io_thread);
  EXPECT_NE(text_threads[1], io_thread);
}

// An open that gets no answer within its deadline is a stream that stopped producing events: the
// runtime's timer ends it, and the turn fails with the idle timeout and withdraws its input.
TEST_F(TurnTest, AnOpenPastItsDeadlineEndsTheTurnWithTheIdleTimeout) {
  dovek_testing::HttpServer silent;
  std::promise<void> release;
  auto released = release.get_future().share();
  silent.on("POST", "/v1/chat/completions", [released](const dovek_testing::HttpRequest&) {
    released.wait();
    return dovek_testing::HttpResponse::text(500, "{}");
  });
  options.open_deadline = std::chrono::milliseconds(50);
  ChatSession s = session();
  s.provider_base_url = silent.base_url();
  auto r = turn(s, "hi");
  release.set_value();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<DovekError::StreamIdleTimeout>()) << r.error().to_string();
  EXPECT_TRUE(s.history.empty());
}

}  // namespace
}  // namespace dovek_core::session::turn
