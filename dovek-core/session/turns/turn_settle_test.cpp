#include "dovek-core/session/turns/turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "async/loop.h"
#include "async/task.h"
#include "dovek-core/session/session_testing.h"
#include "dovek-core/session/turns/turn_testing.h"
#include "testing/held_pool.h"
#include "testing/wait_until.h"

namespace dovek_core::session::turn {
namespace {

using dovek_testing::GatewayReply;
using namespace test_support;
using namespace turn_events;

TEST_F(TurnTest, UnavailableGatewayRetriesByServingMode) {
  const std::string busy = R"({"error":{"message":"busy"}})";
  for (int i = 0; i < 6; ++i) gateway.push_chat(GatewayReply::error(503, busy));
  ChatSession standard = session();
  auto r = turn(standard, "hi");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<DovekError::Api>());
  EXPECT_EQ(gateway.requests_to("/v1/chat/completions").size(), 6u);
  ASSERT_EQ(open_waits.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    auto base = 200 << i;
    EXPECT_GE(open_waits[i].count(), base * 9 / 10);
    EXPECT_LE(open_waits[i].count(), base * 11 / 10);
  }
  ASSERT_EQ(retry_waits.size(), 1u);
  EXPECT_GE(retry_waits[0].count(), 2880);
  EXPECT_EQ(sink.all<StreamRetry>().size(), 1u);
  EXPECT_TRUE(standard.history.empty());  // withdrawn: nothing was kept
  EXPECT_FALSE(standard.turn_kept_output);

  gateway.push_chat(GatewayReply::error(503, busy));
  ChatSession fast = session();
  fast.serving_mode = ServingMode::Fast;
  open_waits.clear();
  ASSERT_FALSE(turn(fast, "hi"));
  EXPECT_EQ(gateway.requests_to("/v1/chat/completions").size(), 7u);
  EXPECT_TRUE(open_waits.empty());
}

TEST_F(TurnTest, CancelledMidStreamResumesToTheSameHistory) {
  ChatSession s = session();
  sink.on_event = [this](const TurnEvent& e) {
    if (std::holds_alternative<AssistantText>(e)) cancel.cancel();
  };
  gateway.push_chat(GatewayReply::sse({text("partial"), text(" more"), kStop}));
  ASSERT_TRUE(turn(s, "hi"));
  ASSERT_EQ(s.history.size(), 2u);
  auto resumed = session::test_support::resume_from_transcript(config, s);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->history, s.history);
}

// A resumed turn whose stream failed writes the failure's diagnostic on the blocking pool: while
// the pool is busy (a slow or hung file system under the sessions) the loop goes on serving and
// the transcript holds no diagnostic; it is written once the pool is free.
TEST_F(TurnTest, AResumedTurnWritesItsStreamDiagnosticOnTheBlockingPool) {
  ChatSession s = session();
  gateway.push_chat(answer("seen"));
  ASSERT_TRUE(turn(s, "hi"));
  // Cut before its first event: the turn's retry, which the hook refuses, would follow.
  gateway.push_chat(GatewayReply::sse({}, /*done=*/false));
  std::promise<void> release;
  std::atomic<bool> held{false};
  options.retry_wait = [&, released = release.get_future().share()](std::chrono::milliseconds) {
    // On the turn's loop, just before the turn settles: the pool's one thread waits from here.
    dovek_async::post(runtime.blocking_executor(), [released] { released.wait(); });
    held = true;
    return true;
  };
  const auto transcript = s.writer->path();
  TurnContext context{.session = &s,
                      .input = UserInput::text_only("hi"),
                      .dispatch = tools,
                      .sink = &sink,
                      .cancel = cancel,
                      .options = &options};
  auto running = dovek_async::spawn(runtime.loop(0).executor(), resume_turn(context));
  ASSERT_TRUE(dovek_testing::wait_until([&] { return held.load(); }));
  dovek_testing::turn_loop(runtime.loop(0));
  EXPECT_FALSE(running.is_finished());
  EXPECT_EQ(dovek_testing::read_file(transcript).find(R"("kind":"stream_failure")"), std::string::npos);
  release.set_value();
  auto r = running.wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<DovekError::StreamInterrupted>()) << r.error().to_string();
  EXPECT_NE(dovek_testing::read_file(transcript).find(R"("kind":"stream_failure")"), std::string::npos);
}

TEST_F(TurnTest, SettlingAFailedTurn) {
  // Before any output and without compaction, the input is withdrawn.
  ChatSession s = session();
  gateway.push_chat(GatewayReply::error(400, R"({"error":{"message":"bad request"}})"));
  auto r = turn(s, "hi");
  ASSERT_FALSE(r);
  EXPECT_FALSE(s.turn_kept_output);
  EXPECT_TRUE(s.history.empty());
  EXPECT_EQ(kinds(s), std::vector<std::string>{});

  // Already cancelled: nothing is appended.
  cancel.cancel();
  ChatSession c = session();
  ASSERT_TRUE(turn(c, "hi"));
  EXPECT_TRUE(c.history.empty());
}

// The host hears of the turn's input once its record is written, and only then: not for a session
// without a transcript, nor for a turn interrupted before it began.
TEST_F(TurnTest, TheHostHearsOfTheInputOnceItIsRecorded) {
  struct Case {
    std::string name;
    bool saved;
    bool cancelled;
    int heard;
  };
  const Case cases[] = {{"saved", true, false, 1}, {"unsaved", false, false, 0}, {"interrupted first", true, true, 0}};
  for (const auto& c : cases) {
    cancel = dovek_execution_contracts::cancel::CancelToken();
    if (c.cancelled) cancel.cancel();
    else gateway.push_chat(answer("ok"));
    ChatSession s = session();
    if (!c.saved) s.writer.reset();
    int heard = 0;
    bool recorded_first = false;
    TurnContext context{.session = &s,
                        .input = UserInput::text_only("hi"),
                        .dispatch = tools,
                        .sink = &sink,
                        .cancel = cancel,
                        .options = &options,
                        .input_recorded = [&] {
                          ++heard;
                          recorded_first = kinds(s) == std::vector<std::string>{"user"};
                        }};
    ASSERT_TRUE(run_turn_and_wait(runtime, context)) << c.name;
    EXPECT_EQ(heard, c.heard) << c.name;
    EXPECT_EQ(recorded_first, c.heard == 1) << c.name;
  }
}

// A steering source whose session gets its transcript writer when the source is first asked.
class WriterOnAsk : public session::test_support::SteeringSource {
 public:
  std::function<void(ChatSession&)> on_ask;
  dovek_async::Async<std::expected<std::optional<UserInput>, DovekError>> next_input(
      ChatSession& s, dovek_execution_contracts::cancel::CancelToken cancel) override {
    if (on_ask) std::exchange(on_ask, nullptr)(s);
    return session::test_support::SteeringSource::next_input(s, cancel);
  }
};

// The host hears of a recorded input once per turn: of the turn's own when its record is written,
// else of the first input steered into the turn whose record is.
TEST_F(TurnTest, TheHostHearsOfTheFirstRecordedInputOfTheTurnOnce) {
  struct Case {
    std::string name;
    bool input_saved;
    bool steered_saved;
    int heard;
  };
  const Case cases[] = {{"turn's input saved", true, true, 1},
                        {"only the steered input saved", false, true, 1},
                        {"neither saved", false, false, 0}};
  for (const auto& c : cases) {
    ChatSession s = session();
    ChatSession spare = session();
    if (!c.input_saved) s.writer.reset();
    auto source = std::make_shared<WriterOnAsk>();
    source->waiting = UserInput::text_only("steer");
    if (!c.input_saved && c.steered_saved)
      source->on_ask = [&](ChatSession& asked) { asked.writer = std::move(spare.writer); };
    s.turn_input = source;
    gateway.push_chat(answer("ok"));
    gateway.push_chat(answer("again"));
    int heard = 0;
    TurnContext context{.session = &s,
                        .input = UserInput::text_only("hi"),
                        .dispatch = tools,
                        .sink = &sink,
                        .cancel = cancel,
                        .options = &options,
                        .input_recorded = [&] { ++heard; }};
    ASSERT_TRUE(run_turn_and_wait(runtime, context)) << c.name;
    EXPECT_EQ(source->committed_at, std::vector<size_t>{2}) << c.name;
    EXPECT_EQ(heard, c.heard) << c.name;
  }
}

}  // namespace
}  // namespace dovek_core::session::turn
