#include "dovek-core/session/turns/turn.h"

#include <gtest/gtest.h>

#include <atomic>

#include "async/loop.h"
#include "async/task.h"
#include "dovek-core/session/turns/turn_testing.h"
#include "testing/held_pool.h"
#include "testing/wait_until.h"

namespace dovek_core::session::turn {
namespace {

using dovek_testing::GatewayReply;
using namespace test_support;
using namespace turn_events;
namespace fmt = dovek_session_store::format;

// A response that fails before its first event is retried after a back-off; an interrupt during
// that wait ends the turn as a response that brought nothing: the input of a turn that kept
// nothing is withdrawn, and a turn whose last step was a tool round is closed.
TEST_F(TurnTest, AnInterruptDuringTheRetryWaitSettlesTheTurnAsAnEmptyAnswer) {
  options.retry_wait = [this](std::chrono::milliseconds d) {
    retry_waits.push_back(d);
    cancel.cancel();
    return true;
  };
  const GatewayReply cut = GatewayReply::sse({}, /*done=*/false);
  struct Case {
    std::string name;
    std::vector<GatewayReply> replies;
    std::vector<std::string> records;  // the transcript's records, by kind
    size_t history;
  };
  const std::vector<Case> cases = {
      {"first round", {cut}, {"stream_failure"}, 0},
      {"after a tool round",
       {GatewayReply::sse({tool_call(0, "c1", "first"), kStop}), cut},
       {"user", "assistant", "tool_result", "turn_complete", "stream_failure"},
       3},
  };
  for (const auto& c : cases) {
    cancel = dovek_execution_contracts::cancel::CancelToken();
    retry_waits.clear();
    for (const auto& r : c.replies) gateway.push_chat(r);
    ChatSession s = session();
    auto r = turn(s, "go");
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(retry_waits.size(), 1u) << c.name;
    std::vector<std::string> records;
    for (const auto& line : session::test_support::records(s)) {
      auto kind = line.kind();
      if (kind == fmt::ItemKind::Meta || kind == fmt::ItemKind::Usage) continue;
      records.emplace_back(fmt::kItemKindNames[static_cast<size_t>(kind)]);
    }
    EXPECT_EQ(records, c.records) << c.name;
    EXPECT_EQ(s.history.size(), c.history) << c.name;
  }
}

// A call whose outcome carried images is followed by one tool-images event with what the commit
// kept of them, none when the session keeps no transcript; a call without images gets none.
TEST_F(TurnTest, ToolImagesFollowEveryCallThatReturnedImages) {
  struct Case {
    std::string name;
    std::string tool;
    bool saved;
    std::vector<size_t> images;  // the images of each tool-images event
  };
  const Case cases[] = {
      {"saved session", "shot", true, {1}},
      {"unsaved session", "shot", false, {0}},
      {"no images", "first", true, {}},
  };
  for (const auto& c : cases) {
    sink.events.clear();
    gateway.push_chat(GatewayReply::sse({tool_call(0, "c1", c.tool), kStop}));
    gateway.push_chat(answer("seen"));
    ChatSession s = session();
    if (!c.saved) s.writer.reset();
    ASSERT_TRUE(turn(s, "look")) << c.name;
    std::vector<size_t> images;
    for (const auto& e : sink.all<ToolImages>()) {
      EXPECT_EQ(e.call_id, "c1") << c.name;
      images.push_back(e.images.size());
    }
    EXPECT_EQ(images, c.images) << c.name;
  }
}

// A response's usage reports, and a change of the speed it was served at, are counted on the
// turn's loop as they come; their records are written on the blocking pool, before the answer's.
// While the pool is busy (a slow or hung file system under the sessions) the loop goes on serving
// and the transcript holds none of them.
TEST_F(TurnTest, UsageRecordsAreWrittenOnTheBlockingPoolBeforeTheAnswer) {
  auto feed = std::make_shared<dovek_testing::HttpFeed>();
  feed->push("data: " + text("streaming") + "\n\n");
  gateway.push_chat(GatewayReply{dovek_testing::HttpResponse::fed(feed, "text/event-stream")});
  std::atomic<bool> streaming{false}, counted{false}, served{false};
  sink.on_event = [&](const TurnEvent& e) {
    if (std::holds_alternative<AssistantText>(e)) streaming = true;
    if (std::holds_alternative<Usage>(e)) counted = true;
    if (std::holds_alternative<EffectiveSpeed>(e)) served = true;
  };
  ChatSession s = session();
  const auto transcript = s.writer->path();
  TurnContext context{.session = &s,
                      .input = UserInput::text_only("go"),
                      .dispatch = tools,
                      .sink = &sink,
                      .cancel = cancel,
                      .options = &options};
  auto running = dovek_async::spawn(runtime.loop(0).executor(), run_turn(context));
  ASSERT_TRUE(dovek_testing::wait_until([&] { return streaming.load(); }));
  {
    dovek_testing::HeldPool pool(runtime);
    feed->push("data: " + kUsage + "\n\ndata: " +
               R"({"choices":[{"delta":{},"finish_reason":"stop"}],"serving_mode":"fast"})" + "\n\ndata: [DONE]\n\n");
    feed->end();
    ASSERT_TRUE(dovek_testing::wait_until([&] { return counted.load() && served.load(); }));
    dovek_testing::turn_loop(runtime.loop(0));
    EXPECT_FALSE(running.is_finished());
    EXPECT_EQ(s.usage.input_tokens, 50u);
    EXPECT_EQ(s.usage.last_effective_speed, fmt::Speed::Fast);
    EXPECT_EQ(dovek_testing::read_file(transcript).find(R"("kind":"usage")"), std::string::npos);
  }
  ASSERT_TRUE(running.wait());
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"user", "usage", "usage", "assistant"}));
  std::vector<std::optional<fmt::Speed>> speeds;
  for (const auto& r : session::test_support::records(s))
    if (const auto* u = r.get_if<fmt::ItemKind::Usage>()) speeds.push_back(u->last_effective_speed);
  EXPECT_EQ(speeds, (std::vector<std::optional<fmt::Speed>>{std::nullopt, fmt::Speed::Fast}));
}

}  // namespace
}  // namespace dovek_core::session::turn
