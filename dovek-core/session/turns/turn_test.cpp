/*
 * Runs whole turns against scripted model replies and checks what they leave: transcript lines,
 * history, sink events, request bodies and the threads used. A test queues its replies before the
 * turn starts, since each chat request to the fake gateway takes the next one, and reads the
 * results once the turn has ended. The tests about threads and deadlines swap in their own
 * runtime, hand-fed streams or a server that does not answer. Callbacks set on the sink guard
 * their own state with a local mutex.
 */
#include "dovek-core/session/turns/turn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "async/task.h"
#include "dovek-core/session/turns/turn_testing.h"
#include "log/log.h"
#include "testing/http_server.h"
#include "testing/wait_until.h"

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
  // The order is that of writing: the usage line goes in ahead of the assistant's text. The
  // history checked next has two items for these three lines.
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"user", "usage", "assistant"}));
  ASSERT_EQ(s.history.size(), 2u);
  EXPECT_EQ(sink.all<AssistantText>().size(), 1u);
  ASSERT_EQ(sink.all<Usage>().size(), 1u);
  EXPECT_EQ(sink.all<Usage>()[0].input_tokens, 50u);
  // Input and output tokens both count towards the goal: 50 + 5 = 55.
  EXPECT_EQ(s.goal_turn_tokens, 55u);
}

TEST_F(TurnTest, TwoToolCallsRunAndReturnInCallOrder) {
  ChatSession s = session();
  gateway.push_chat(GatewayReply::sse({tool_call(0, "c1", "first"), tool_call(1, "c2", "second"), kStop}));
  gateway.push_chat(answer("done"));
  ASSERT_TRUE(turn(s, "go"));
  // Request 0 is the one that brought the tool calls; request 1 sends their results back.
  auto follow_up = body(1);
  auto one = follow_up.find("out of first"), two = follow_up.find("out of second");
  // Both searches are checked before the comparison, because npos is the largest size_t and a
  // missing second result would otherwise pass as coming later.
  ASSERT_NE(one, std::string::npos);
  ASSERT_NE(two, std::string::npos);
  EXPECT_LT(one, two);
  // Just one usage line, because the tool-call reply carries no usage event and the final answer
  // does.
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
  // Read without the sink's lock, as the turn has ended. Other kinds of event are skipped, so the
  // order compared below is only that of ends and images.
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

// The first answer asks for no tool and would end the turn; the waiting input is what makes a
// second request.
TEST_F(TurnTest, SteeringInputJoinsTheNextRequest) {
  ChatSession s = session();
  auto source = std::make_shared<Steering>();
  source->waiting = UserInput::text_only("also this");
  s.turn_input = source;
  gateway.push_chat(answer("first"));
  gateway.push_chat(answer("second"));
  ASSERT_TRUE(turn(s, "start"));
  ASSERT_EQ(gateway.requests_to("/v1/chat/completions").size(), 2u);
  // The input was already waiting when the turn began, yet it must stay out of the first request
  // and appear only in the second.
  EXPECT_EQ(body(0).find("also this"), std::string::npos);
  EXPECT_NE(body(1).find("also this"), std::string::npos);
  EXPECT_EQ(source->finished_with, std::vector<bool>{true});
  // Four items: "start", "first", "also this" and "second".
  EXPECT_EQ(s.history.size(), 4u);
}

// The turn runs on its caller's loop, the one thread of this runtime, which also runs the tool
// batch: the stream is read there, taking no thread of its own.
TEST_F(TurnTest, TheTurnReadsItsStreamOnItsLoopBesideTheTools) {
  dovek_async::Runtime one(1, 1);
  // A copy, so that the fixture's options keep pointing at the fixture's runtime. Both locals
  // outlive the turn because run_turn_and_wait blocks.
  auto on_one = options;
  on_one.runtime = &one;
  std::promise<std::thread::id> io;
  // Learns the id of the runtime's thread by running a small task on it; the get() below waits
  // until that task has run.
  dovek_async::post(one.executor(), [&io] { io.set_value(std::this_thread::get_id()); });
  const auto io_thread = io.get_future().get();
  std::mutex mu;
  std::vector<std::thread::id> text_threads;
  sink.on_event = [&](const TurnEvent& e) {
    std::lock_guard lock(mu);
    if (std::holds_alternative<AssistantText>(e)) text_threads.push_back(std::this_thread::get_id());
  };
  ChatSession s = session();
  // The text comes in the same response as the tool call, so thread ids are taken both in the
  // round with the tool and in the round after it: two text events in all.
  gateway.push_chat(GatewayReply::sse({text("looking"), tool_call(0, "c1", "first"), kStop}));
  gateway.push_chat(answer("done"));
  // Called directly because the fixture's turn() would use the fixture's own runtime and options.
  auto r = run_turn_and_wait(one, {.session = &s,
                                   .input = UserInput::text_only("go"),
                                   .dispatch = tools,
                                   .sink = &sink,
                                   .cancel = cancel,
                                   .options = &on_one});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"user", "assistant", "tool_result", "usage", "assistant"}));
  ASSERT_EQ(text_threads.size(), 2u);
  EXPECT_EQ(text_threads[0], io_thread);
  EXPECT_EQ(text_threads[1], io_thread);
}

// Linux lists one directory per thread of the process here, so counting the entries counts the
// threads.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A running turn takes no thread: while eight turns stream their answers (the ends held back),
// the process has the threads it had with the sessions idle.
TEST_F(TurnTest, RunningTurnsTakeNoThread) {
  constexpr size_t kRunning = 8;
  {
    // One full turn first, so that threads started lazily on first use are already part of the
    // idle count.
    ChatSession warm = session();
    gateway.push_chat(answer("warm"));
    ASSERT_TRUE(turn(warm, "warm"));
  }
  std::vector<ChatSession> sessions;
  // All sessions are in place before their addresses are taken below; a later push_back could move
  // them and leave the contexts with dangling pointers.
  for (size_t i = 0; i < kRunning; ++i) sessions.push_back(session());
  const size_t idle = thread_count();

  std::mutex mu;
  size_t started = 0;
  sink.on_event = [&](const TurnEvent& e) {
    std::lock_guard lock(mu);
    // Each held stream sends one text event, so the count reaches eight when every turn is in the
    // middle of its answer. The warm-up turn is not counted, since it ran before this callback was
    // set.
    if (std::holds_alternative<AssistantText>(e)) ++started;
  };
  std::vector<std::shared_ptr<dovek_testing::HttpFeed>> feeds;
  // run_turn takes its context by reference, so each one lives on the heap, where growth of the
  // vector does not move it.
  std::vector<std::unique_ptr<TurnContext>> contexts;
  std::vector<dovek_async::TaskHandle<std::expected<void, DovekError>>> running;
  for (size_t i = 0; i < kRunning; ++i) {
    auto feed = std::make_shared<dovek_testing::HttpFeed>();
    // The feed carries raw bytes, so the event framing, a "data: " prefix and a blank line at the
    // end, is written by hand.
    feed->push("data: " + text("streaming") + "\n\n");
    gateway.push_chat(GatewayReply{dovek_testing::HttpResponse::fed(feed, "text/event-stream")});
    feeds.push_back(std::move(feed));
    contexts.push_back(std::make_unique<TurnContext>(TurnContext{.session = &sessions[i],
                                                                 .input = UserInput::text_only("go"),
                                                                 .dispatch = tools,
                                                                 .sink = &sink,
                                                                 .cancel = cancel,
                                                                 .options = &options}));
    running.push_back(dovek_async::spawn(runtime.executor(), run_turn(*contexts.back())));
  }
  ASSERT_TRUE(dovek_testing::wait_until([&] {
    std::lock_guard lock(mu);
    return started == kRunning;
  }));
  // Measured while all eight streams are open and waiting, before any feed is ended; a thread held
  // per turn would show as 8 more.
  EXPECT_EQ(thread_count(), idle);
  for (auto& feed : feeds) {
    // All feeds are completed before the first wait below, which would otherwise block on a stream
    // that has not ended.
    feed->push("data: " + kStop + "\n\ndata: " + kUsage + "\n\ndata: [DONE]\n\n");
    feed->end();
  }
  for (auto& task : running) EXPECT_TRUE(task.wait());
  for (auto& s : sessions) EXPECT_EQ(kinds(s), (std::vector<std::string>{"user", "usage", "assistant"}));
}

// An open that gets no answer within its deadline is a stream that stopped producing events: the
// runtime's timer ends it, and the turn fails with the idle timeout and withdraws its input.
TEST_F(TurnTest, AnOpenPastItsDeadlineEndsTheTurnWithTheIdleTimeout) {
  dovek_testing::HttpServer silent;
  std::promise<void> release;
  // A shared future can be copied into the handler and waited on by more than one request.
  auto released = release.get_future().share();
  silent.on("POST", "/v1/chat/completions", [released](const dovek_testing::HttpRequest&) {
    released.wait();
    return dovek_testing::HttpResponse::text(500, "{}");
  });
  options.open_deadline = std::chrono::milliseconds(50);
  ChatSession s = session();
  s.provider_base_url = silent.base_url();
  dovek_log::Capture logs;
  auto r = turn(s, "hi");
  // Lets the blocked handler return before an ASSERT can leave the test.
  release.set_value();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<DovekError::StreamIdleTimeout>()) << r.error().to_string();
  EXPECT_TRUE(s.history.empty());
  std::vector<std::pair<std::string, std::string>> fields;
  // If the message was not logged, `fields` stays empty and the comparison fails. The 50 ms
  // deadline appears in seconds, as "0.05".
  for (const auto& e : logs.events())
    if (e.message == "chat response-open deadline exceeded") fields = e.fields;
  EXPECT_EQ(fields,
            (std::vector<std::pair<std::string, std::string>>{{"idle_secs", "0.05"}, {"is_tool_followup", "false"}}));
}

}  // namespace
}  // namespace dovek_core::session::turn
