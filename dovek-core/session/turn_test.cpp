/*
 * Runs whole turns against a fake gateway that answers from a queue of prepared replies, then
 * checks the history, the transcript, the requests sent and the events emitted. A test builds a
 * session, queues a reply for each request it expects and calls turn, which passes the fixture's
 * tools, sink, cancel token and options to run_turn. Waits are noted instead of slept, so retries
 * are judged by the durations asked for. Gateway, sink and token live as long as the test, so
 * requests, events and a cancellation carry over to a second session in it.
 */
#include "dovek-core/session/turn.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-core/session/capacity.h"
#include "dovek-core/session/context_budget.h"
#include "dovek-core/session/session_testing.h"
#include "dovek-core/session/steering.h"
#include "session-store/reader.h"
#include "testing/fake_gateway.h"
#include "testing/images.h"
#include "testing/temp_home.h"

namespace dovek_core::session::turn {
namespace {

namespace dispatch = dovek_execution_contracts::dispatch;
namespace outcome = dovek_execution_contracts::outcome;
namespace fmt = dovek_session_store::format;
namespace msg = mirel_core::completion::message;
using dovek_async::Async;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_formats::json::Value;
using dovek_testing::FakeGateway;
using dovek_testing::GatewayReply;
using namespace turn_events;
using namespace std::chrono_literals;

// Approves every call and answers with the tool's name, so the order of results can be read from
// the next request. It offers no definitions; the calls come from the prepared replies. No call is
// read-only or exclusive. The tool named "shot" also returns a small image.
class Tools : public dispatch::ToolDispatch {
 public:
  std::vector<dispatch::ToolDefinition> definitions() const override { return {}; }
  bool is_read_only(std::string_view) const override { return false; }
  bool is_read_only_call(std::string_view, const Value&) const override { return false; }
  bool allowed_in_mode_call(bool, std::string_view, const Value&) const override { return true; }
  bool requires_exclusive_call(std::string_view, const Value&) const override { return false; }
  dispatch::ToolSurface tool_surface(std::string_view) const override { return dispatch::kOrdinarySurface; }
  Async<outcome::ApprovalDecision> approve(std::string_view, std::string_view, const Value&,
                                           CancelToken) const override {
    co_return outcome::ApprovalDecision::Approve;
  }
  Async<outcome::ToolOutcome> dispatch(std::string_view, std::string_view name, Value, CancelToken,
                                       dovek_execution_contracts::progress::ToolChunkTx) const override {
    auto out = outcome::ToolOutcome::ok("out of " + std::string(name));
    if (name == "shot")
      out.images.push_back({"image/png", outcome::share(dovek_testing::png_image(2, 2)), std::nullopt});
    co_return out;
  }
};

class Sink : public TurnSink {
 public:
  std::function<void(const TurnEvent&)> on_event;
  void emit(TurnEvent e) override {
    // Runs before the lock is taken, so a callback may call all() without locking the mutex twice.
    // The event it receives is not in the list yet.
    if (on_event) on_event(e);
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Returns copies in the order of emission, leaving out events of other types.
  template <class T>
  std::vector<T> all() {
    std::lock_guard lock(mu);
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
    return out;
  }
  std::mutex mu;
  std::vector<TurnEvent> events;
};

// Steering input offered once, after the first model round.
class Steering : public steering::TurnInputSource {
 public:
  std::optional<UserInput> waiting;
  std::vector<bool> finished_with;
  Async<std::expected<std::optional<UserInput>, DovekError>> next_input(ChatSession&, CancelToken) override {
    auto in = std::move(waiting);
    // Moving from an optional leaves it engaged. Without the reset, the next round would be
    // offered an input again, and the turn would not come to an end after one steering message.
    waiting.reset();
    co_return in;
  }
  void committed(size_t) override {}
  Async<void> finished(ChatSession&, UserInput, bool committed) override {
    // Keeps one entry per call, so a test sees both how often an input was finished and whether it
    // was committed.
    finished_with.push_back(committed);
    co_return;
  }
};

// The text is put into the JSON without escaping, so it must not contain quotes, backslashes or
// line breaks.
std::string text(std::string_view t) { return R"({"choices":[{"delta":{"content":")" + std::string(t) + R"("}}]})"; }
// Closes a response. A stream that ends without a finish reason counts as interrupted.
const std::string kStop = R"({"choices":[{"delta":{},"finish_reason":"stop"}]})";
// Carries no choices, only the counts: 50 + 5 = 55. Tests compare against the 50 and the 55.
const std::string kUsage = R"({"choices":[],"usage":{"prompt_tokens":50,"completion_tokens":5,"total_tokens":55}})";
// The index tells parallel calls in one response apart; the arguments are an empty object given as
// a string.
std::string tool_call(int index, std::string_view id, std::string_view name) {
  return R"({"choices":[{"delta":{"tool_calls":[{"index":)" + std::to_string(index) + R"(,"id":")" + std::string(id) +
         R"(","function":{"name":")" + std::string(name) + R"(","arguments":"{}"}}]}}]})";
}
GatewayReply answer(std::string_view t) { return GatewayReply::sse({text(t), kStop, kUsage}); }

class TurnTest : public test_support::SessionTestOn<dovek_testing::TempHomeTest> {
 protected:
  dovek_async::Runtime runtime{2, 1};
  FakeGateway gateway;
  Sink sink;
  CancelToken cancel;
  std::vector<std::chrono::milliseconds> open_waits, retry_waits;
  engine::EngineOptions options;
  std::shared_ptr<Tools> tools = std::make_shared<Tools>();

  void SetUp() override {
    options.runtime = &runtime;
    // Notes the wait and returns at once, so the growing delays cost no time.
    options.open_sleep = [this](std::chrono::milliseconds d) { open_waits.push_back(d); };
    options.retry_wait = [this](std::chrono::milliseconds d) {
      retry_waits.push_back(d);
      // With false the turn goes on to its retry, as the last request of the standard mode test
      // shows.
      return false;
    };
  }

  // The default window is wide enough for these inputs to stay clear of automatic compaction.
  // Tests that want one replace the value under the same key.
  ChatSession session(uint64_t window = 200'000) {
    ChatSession s = session_with_writer();
    s.provider_base_url = gateway.base_url();
    s.model_context_windows[capacity::capacity_key(s)] = window;
    return s;
  }

  std::expected<void, DovekError> turn(ChatSession& s, std::string_view input) {
    return run_turn(s, UserInput::text_only(std::string(input)), tools, sink, cancel, options);
  }

  static std::vector<fmt::SessionItem> records(const ChatSession& s) {
    return dovek_session_store::reader::load_before(s.writer->path(), std::numeric_limits<uint64_t>::max())->items;
  }
  // Record types not named here are skipped, so the expected lists show the order of these five
  // only.
  static std::vector<std::string> kinds(const ChatSession& s) {
    std::vector<std::string> out;
    for (const auto& r : records(s)) {
      if (r.get_if<fmt::ItemKind::User>()) out.push_back("user");
      else if (r.get_if<fmt::ItemKind::Assistant>()) out.push_back("assistant");
      else if (r.get_if<fmt::ItemKind::ToolResult>()) out.push_back("tool_result");
      else if (r.get_if<fmt::ItemKind::Usage>()) out.push_back("usage");
      else if (r.get_if<fmt::ItemKind::Compaction>()) out.push_back("compaction");
    }
    return out;
  }
  // Requests are numbered from 0 over the whole test. at() throws when the request was never sent,
  // so a missing one fails the test.
  std::string body(size_t i) { return gateway.requests_to("/v1/chat/completions").at(i).body; }
};

TEST_F(TurnTest, PlainTextTurnWritesUserAssistantAndUsage) {
  ChatSession s = session();
  // Left from an earlier response; the opened stream clears them.
  s.response_record = "earlier";
  s.response_records = {"earlier"};
  gateway.push_chat(answer("Hello"));
  ASSERT_TRUE(turn(s, "hi"));
  EXPECT_FALSE(s.response_record);
  EXPECT_TRUE(s.response_records.empty());
  // The usage record is written ahead of the answer it belongs to.
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"user", "usage", "assistant"}));
  ASSERT_EQ(s.history.size(), 2u);
  EXPECT_EQ(sink.all<AssistantText>().size(), 1u);
  ASSERT_EQ(sink.all<Usage>().size(), 1u);
  EXPECT_EQ(sink.all<Usage>()[0].input_tokens, 50u);
  EXPECT_EQ(s.goal_turn_tokens, 55u);
}

TEST_F(TurnTest, TwoToolCallsRunAndReturnInCallOrder) {
  ChatSession s = session();
  // The first reply asks for two tools, so the turn needs a second request to bring their results
  // back. This reply carries no usage, which is why the records below show a single usage entry.
  gateway.push_chat(GatewayReply::sse({tool_call(0, "c1", "first"), tool_call(1, "c2", "second"), kStop}));
  gateway.push_chat(answer("done"));
  ASSERT_TRUE(turn(s, "go"));
  // Body 1 is the request after the tools ran. Comparing the positions of both outputs shows that
  // they are sent in call order.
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
  // Only the two kinds of interest are noted, so the events between them do not matter, just their
  // order and number.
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

TEST_F(TurnTest, UnavailableGatewayRetriesByServingMode) {
  const std::string busy = R"({"error":{"message":"busy"}})";
  // The first attempt, four more after short waits and one after the longer retry wait make 1 + 4
  // + 1 = 6 requests.
  for (int i = 0; i < 6; ++i) gateway.push_chat(GatewayReply::error(503, busy));
  ChatSession standard = session();
  auto r = turn(standard, "hi");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<DovekError::Api>());
  EXPECT_EQ(gateway.requests_to("/v1/chat/completions").size(), 6u);
  ASSERT_EQ(open_waits.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    // The waits double from 200 ms to 1,600 ms, give or take a tenth. For i = 3 the bounds are
    // 1,440 and 1,760.
    auto base = 200 << i;
    EXPECT_GE(open_waits[i].count(), base * 9 / 10);
    EXPECT_LE(open_waits[i].count(), base * 11 / 10);
  }
  ASSERT_EQ(retry_waits.size(), 1u);
  // The next doubling would be 3,200 ms, and a tenth less is 2,880.
  EXPECT_GE(retry_waits[0].count(), 2880);
  EXPECT_EQ(sink.all<StreamRetry>().size(), 1u);
  EXPECT_TRUE(standard.history.empty());  // withdrawn: nothing was kept
  EXPECT_FALSE(standard.turn_kept_output);

  // One reply is enough, because fast mode gives up after a single attempt. The count below
  // includes the six earlier requests.
  gateway.push_chat(GatewayReply::error(503, busy));
  ChatSession fast = session();
  fast.serving_mode = ServingMode::Fast;
  // The waits of the standard session are still in the list and would hide that this one adds
  // none.
  open_waits.clear();
  ASSERT_FALSE(turn(fast, "hi"));
  EXPECT_EQ(gateway.requests_to("/v1/chat/completions").size(), 7u);
  EXPECT_TRUE(open_waits.empty());
}

// A window at which the request with `history` has reached the automatic compaction threshold
// while a request without the old answers still fits.
uint64_t tight_window(ChatSession& s) {
  auto request = s.build_request_with_history({}, false, s.history);
  uint64_t estimate = context_budget::estimate_request(request).value();
  // Makes the estimate 85 percent of the window: 8,500 tokens give a window of 10,000. The
  // division rounds down, so the share does not fall below 85, and the turn's own input comes on
  // top.
  return estimate * 100 / 85;
}

// Four exchanges with about 3,000 characters on each side. The long runs of one letter can be
// searched for in a request body, to see whether old answers were sent.
std::vector<msg::Message> long_history() {
  std::vector<msg::Message> h;
  for (int i = 0; i < 4; ++i) {
    h.push_back(msg::Message::user_text("question " + std::to_string(i) + " " + std::string(3000, 'q')));
    h.push_back(msg::Message::assistant_text("answer " + std::string(3000, 'a')));
  }
  return h;
}

TEST_F(TurnTest, TinyWindowCompactsAutomatically) {
  ChatSession s = session();
  s.history = long_history();
  // Set once the history is in place, because the window is measured from it.
  s.model_context_windows[capacity::capacity_key(s)] = tight_window(s);
  // The compaction request comes first and takes this reply; the next one answers the turn itself.
  gateway.push_chat(GatewayReply::sse({text("the summary"), kStop}));
  gateway.push_chat(answer("after"));
  ASSERT_TRUE(turn(s, "next"));
  EXPECT_EQ(s.compaction_count, 1u);
  EXPECT_EQ(sink.all<CompactionStarted>().size(), 1u);
  EXPECT_EQ(sink.all<CompactionFinished>().size(), 1u);
  // Body 0 must be the request for a summary. Body 1 must carry that summary in place of the long
  // answers.
  EXPECT_NE(body(0).find("context checkpoint compaction"), std::string::npos);
  EXPECT_NE(body(1).find("the summary"), std::string::npos);
  EXPECT_EQ(body(1).find(std::string(3000, 'a')), std::string::npos);
}

TEST_F(TurnTest, PromptTooLongCompactsOnceAndResends) {
  ChatSession s = session();
  s.history = long_history();
  const std::string too_long = R"({"error":{"message":"prompt is too long"}})";
  // The window is wide here, so the compaction comes from the refusal and not from the estimate.
  // The resent request is refused again, and that ends the turn without a second compaction.
  gateway.push_chat(GatewayReply::error(413, too_long));
  gateway.push_chat(GatewayReply::sse({text("the summary"), kStop}));
  gateway.push_chat(GatewayReply::error(413, too_long));
  ASSERT_FALSE(turn(s, "next"));
  EXPECT_EQ(s.compaction_count, 1u);
  auto requests = gateway.requests_to("/v1/chat/completions");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[2].body.find("the summary"), std::string::npos);
  // The compaction is kept output: the input stays.
  EXPECT_TRUE(s.turn_kept_output);
  EXPECT_FALSE(s.history.empty());
}

TEST_F(TurnTest, SummaryWithoutFinishIsAnInterruptedStream) {
  ChatSession s = session();
  s.history = long_history();
  s.model_context_windows[capacity::capacity_key(s)] = tight_window(s);
  // Copied before the input is appended, so the comparison below fails if the input stays behind.
  auto before = s.history;
  // Some summary text arrives but no finish reason, so it must not be taken as a summary and
  // replace the history.
  gateway.push_chat(GatewayReply::sse({text("cut summ")}, false));
  auto r = turn(s, "next");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<DovekError::StreamInterrupted>());
  EXPECT_EQ(s.compaction_count, 0u);
  EXPECT_EQ(s.history, before);  // the input is withdrawn again
}

TEST_F(TurnTest, SteeringInputJoinsTheNextRequest) {
  ChatSession s = session();
  auto source = std::make_shared<Steering>();
  source->waiting = UserInput::text_only("also this");
  s.turn_input = source;
  // The waiting input leads to another request within the same turn, hence two replies. The
  // history ends with four messages: both inputs and both answers.
  gateway.push_chat(answer("first"));
  gateway.push_chat(answer("second"));
  ASSERT_TRUE(turn(s, "start"));
  ASSERT_EQ(gateway.requests_to("/v1/chat/completions").size(), 2u);
  EXPECT_EQ(body(0).find("also this"), std::string::npos);
  EXPECT_NE(body(1).find("also this"), std::string::npos);
  // A single entry of true: the input was finished once, as committed.
  EXPECT_EQ(source->finished_with, std::vector<bool>{true});
  EXPECT_EQ(s.history.size(), 4u);
}

TEST_F(TurnTest, CancelledMidStreamResumesToTheSameHistory) {
  ChatSession s = session();
  // Cancels from inside the event callback, so the turn is stopped while its answer is still
  // streaming.
  sink.on_event = [this](const TurnEvent& e) {
    if (std::holds_alternative<AssistantText>(e)) cancel.cancel();
  };
  gateway.push_chat(GatewayReply::sse({text("partial"), text(" more"), kStop}));
  // A turn cancelled in the stream returns success and keeps the input and an answer.
  ASSERT_TRUE(turn(s, "hi"));
  ASSERT_EQ(s.history.size(), 2u);
  auto loaded = dovek_session_store::reader::load_before(s.writer->path(), std::numeric_limits<uint64_t>::max());
  // Resuming from the file must give the history held in memory, so the partial answer has to be
  // stored just as it was kept.
  auto resumed = ChatSession::resume(config, "token", std::move(*loaded));
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->history, s.history);
}

TEST_F(TurnTest, SettlingAFailedTurn) {
  // Before any output and without compaction, the input is withdrawn.
  ChatSession s = session();
  // A single reply is queued, as a bad request is not tried again.
  gateway.push_chat(GatewayReply::error(400, R"({"error":{"message":"bad request"}})"));
  auto r = turn(s, "hi");
  ASSERT_FALSE(r);
  EXPECT_FALSE(s.turn_kept_output);
  EXPECT_TRUE(s.history.empty());
  EXPECT_EQ(kinds(s), std::vector<std::string>{});

  // Already cancelled: nothing is appended.
  cancel.cancel();
  ChatSession c = session();
  // No reply is queued for this turn. A cancellation set before the start counts as success, not
  // as an error.
  ASSERT_TRUE(turn(c, "hi"));
  EXPECT_TRUE(c.history.empty());
}

}  // namespace
}  // namespace dovek_core::session::turn
