/*
 * Runs the handles against real pipelines with a recording exporter and checks the spans, metrics
 * and log records that come out. The pipelines and recorder are shared by the whole suite, so the
 * fixture clears spans and logs and keeps a metric baseline before a test starts; the helpers
 * flush before reading and subtract that baseline. Spans appear when a handle ends, not when it
 * starts, so the expected counts and positions follow the order in which handles are finished. The
 * last test runs its checks in a separate process without telemetry.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-telemetry/context.h"
#include "dovek-telemetry/instruments.h"
#include "http/client.h"

namespace dovek_telemetry {
namespace {

using exporting::MetricAttributes;

// Keeps what the pipelines export. The exporter is called from pipeline threads while tests read
// from their own, hence the mutex around the vectors.
class Recorder : public exporting::Exporter {
 public:
  bool export_spans(const std::vector<exporting::SpanRecord>& s) override {
    std::lock_guard lock(mu);
    spans.insert(spans.end(), s.begin(), s.end());
    return true;
  }
  bool export_metrics(const std::vector<exporting::MetricRecord>& m) override {
    std::lock_guard lock(mu);
    // Replaced rather than appended: metric records are cumulative, so the latest batch already
    // contains the earlier ones.
    metrics = m;
    return true;
  }
  bool export_logs(const std::vector<exporting::LogRecord>& l) override {
    std::lock_guard lock(mu);
    logs.insert(logs.end(), l.begin(), l.end());
    return true;
  }
  std::mutex mu;
  std::vector<exporting::SpanRecord> spans;
  std::vector<exporting::MetricRecord> metrics;
  std::vector<exporting::LogRecord> logs;
};

// Telemetry is set once per process: the recording instruments are installed by the first test
// of this suite and stay. Tests read what their own spans recorded.
class TelemetryHandles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With repeated runs in one process the suite is set up again; the recorder from the first run
    // is kept, since telemetry can be set just once.
    if (recorder) return;
    recorder = std::make_shared<Recorder>();
    pipelines = std::make_shared<Pipelines>(recorder);
    ASSERT_TRUE(set_telemetry(std::make_shared<turn::Instruments>(turn::Instruments{pipelines})));
  }
  void SetUp() override {
    // The flush comes first, so that spans still queued from an earlier test reach the recorder
    // before it is cleared and do not show up in this one.
    pipelines->force_flush();
    std::lock_guard lock(recorder->mu);
    recorder->spans.clear();
    recorder->logs.clear();
    // Metrics cannot be reset, so their state is kept here as the baseline to subtract.
    before_ = pipelines->collect();
  }
  std::vector<exporting::SpanRecord> spans() {
    // Ended spans may still be queued; without the flush a test could read too few. It runs before
    // the lock is taken, because the export itself needs the same mutex.
    pipelines->force_flush();
    std::lock_guard lock(recorder->mu);
    return recorder->spans;
  }
  std::vector<exporting::LogRecord> logs() {
    pipelines->force_flush();
    std::lock_guard lock(recorder->mu);
    return recorder->logs;
  }
  // Points recorded since SetUp: (metric, attributes) -> count (sums: the value added).
  std::map<std::pair<std::string, MetricAttributes>, uint64_t> recorded() {
    // Adds the present totals and subtracts the baseline: a counter at 3 that stood at 2 in SetUp
    // gives 1. Points that did not change come to 0 and are dropped, so tests can compare the
    // whole map.
    std::map<std::pair<std::string, MetricAttributes>, uint64_t> out;
    for (const auto& m : pipelines->collect()) {
      for (const auto& p : m.sums) out[{m.name, p.attributes}] += p.value;
      for (const auto& p : m.histograms) out[{m.name, p.attributes}] += p.count;
    }
    for (const auto& m : before_) {
      for (const auto& p : m.sums) out[{m.name, p.attributes}] -= p.value;
      for (const auto& p : m.histograms) out[{m.name, p.attributes}] -= p.count;
    }
    std::erase_if(out, [](const auto& e) { return e.second == 0; });
    return out;
  }
  // The bucket counts of a metric's histogram point with these attributes, recorded since SetUp
  // (the meter is cumulative and shared by every test and repetition in the process).
  std::vector<uint64_t> buckets(std::string_view name, const MetricAttributes& attrs) {
    auto point = [&](const std::vector<exporting::MetricRecord>& records) {
      for (const auto& m : records)
        if (m.name == name)
          for (const auto& p : m.histograms)
            if (p.attributes == attrs) return p.bucket_counts;
      return std::vector<uint64_t>{};
    };
    auto now = point(pipelines->collect());
    auto then = point(before_);
    // If the point did not exist at SetUp, the baseline is empty, the loop does nothing and the
    // present counts are the answer.
    for (size_t i = 0; i < now.size() && i < then.size(); ++i) now[i] -= then[i];
    return now;
  }

  static inline std::shared_ptr<Recorder> recorder;
  static inline std::shared_ptr<Pipelines> pipelines;
  // Belongs to one test, while the recorder and pipelines above outlive it.
  std::vector<exporting::MetricRecord> before_;
};

// For text attributes; std::get throws on another type. The marker for a missing key makes a
// failed comparison easy to read.
std::string attr(const exporting::SpanRecord& s, std::string_view key) {
  for (const auto& a : s.attributes)
    if (a.key == key) return std::get<std::string>(a.value);
  return "<absent>";
}

TEST_F(TelemetryHandles, TurnRecordsSpanMetricsAndCompletionRecord) {
  auto turn = turn::Turn::start();
  ASSERT_TRUE(turn);
  // Copied now, because finish empties the handle and its context can't be read afterwards.
  SpanContext ctx = turn->span_context();
  std::move(*turn).finish(turn::Outcome::Cancelled);

  auto s = spans();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].name, "dovek.turn");
  EXPECT_EQ(s[0].kind, exporting::SpanKind::Internal);
  // All zero: a turn has no parent.
  EXPECT_EQ(s[0].parent_span_id, (std::array<uint8_t, 8>{}));
  EXPECT_EQ(s[0].context, ctx);
  EXPECT_EQ(s[0].context.trace_flags, 1);
  EXPECT_EQ(attr(s[0], "dovek.turn.outcome"), "cancelled");
  // Cancelled is not an error, so the status stays unset.
  EXPECT_EQ(s[0].status, exporting::StatusCode::Unset);

  auto r = recorded();
  MetricAttributes a{{"dovek.turn.outcome", "cancelled"}};
  // Comparing the full map also proves that no other metric was touched.
  EXPECT_EQ(r, (decltype(r){{{"dovek.turn.count", a}, 1}, {{"dovek.turn.duration", a}, 1}}));

  auto l = logs();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].event_name, "dovek.turn.completed");
  EXPECT_EQ(l[0].context.span_id, ctx.span_id);
  ASSERT_EQ(l[0].attributes.size(), 2u);
  EXPECT_EQ(l[0].attributes[0], (exporting::Attribute{"dovek.turn.outcome", std::string("cancelled")}));
  EXPECT_EQ(l[0].attributes[1].key, "dovek.turn.duration");
  // The type is checked but not the value, which depends on timing.
  EXPECT_TRUE(std::holds_alternative<double>(l[0].attributes[1].value));
}

TEST_F(TelemetryHandles, ErrorStatusForFailedAndInterrupted) {
  struct Case {
    turn::Outcome outcome;
    exporting::StatusCode status;
  };
  for (auto c : {Case{turn::Outcome::Success, exporting::StatusCode::Unset},
                 Case{turn::Outcome::Failed, exporting::StatusCode::Error},
                 Case{turn::Outcome::Interrupted, exporting::StatusCode::Error}}) {
    // Starts and finishes a turn in one statement, so the spans arrive in the order of the cases.
    std::move(*turn::Turn::start()).finish(c.outcome);
  }
  { auto dropped = turn::Turn::start(); }
  auto s = spans();
  // Three finished turns and the dropped one, whose destructor reports it as interrupted.
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].status, exporting::StatusCode::Unset);
  EXPECT_EQ(s[1].status, exporting::StatusCode::Error);
  EXPECT_EQ(s[1].status_message, "failed");
  EXPECT_EQ(s[2].status_message, "interrupted");
  EXPECT_EQ(attr(s[3], "dovek.turn.outcome"), "interrupted");
}

TEST_F(TelemetryHandles, ChildHandlesNeedTheirScope) {
  // Telemetry is installed here, so the missing turn scope is the reason for getting none.
  EXPECT_FALSE(tool::ToolCall::start(tool::Surface::Generic, tool::Dispatch::Native));
  EXPECT_FALSE(model::ModelRequest::start(model::Provider::Velmora));
  auto turn = turn::Turn::start();
  context::Scope in_turn(context::snapshot(turn));
  // A turn in scope is not enough for an attempt; it looks for a request.
  EXPECT_FALSE(model::attempt::ModelAttempt::start(false));
  EXPECT_TRUE(tool::ToolCall::start(tool::Surface::Generic, tool::Dispatch::Native));
}

TEST_F(TelemetryHandles, ToolCallWaitAndDuration) {
  auto turn = turn::Turn::start();
  context::Scope scope(context::snapshot(turn));
  // Stays unmarked, so a wait is expected for it below but no duration.
  auto never = tool::ToolCall::start(tool::Surface::Browser, tool::Dispatch::Mcp);
  auto ran = tool::ToolCall::start(tool::Surface::Computer, tool::Dispatch::Unresolved);
  ran->mark_started();
  std::move(*never).finish(tool::CallOutcome::Denied);
  std::move(*ran).finish(tool::CallOutcome::Success);
  auto s = spans();
  // The turn is still open and therefore not among the exported spans.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].name, "dovek.tool.call");
  EXPECT_EQ(s[0].context.trace_id, turn->span_context().trace_id);
  EXPECT_EQ(s[0].parent_span_id, turn->span_context().span_id);
  EXPECT_EQ(s[0].status, exporting::StatusCode::Unset);
  MetricAttributes denied{
      {"dovek.tool.surface", "browser"}, {"dovek.tool.dispatch", "mcp"}, {"dovek.tool.outcome", "denied"}};
  MetricAttributes ok{
      {"dovek.tool.surface", "computer"}, {"dovek.tool.dispatch", "unresolved"}, {"dovek.tool.outcome", "success"}};
  auto r = recorded();
  // Five points: the denied call has count and wait, the marked call has a duration as well.
  EXPECT_EQ(r, (decltype(r){{{"dovek.tool.count", denied}, 1},
                            {{"dovek.tool.wait", denied}, 1},
                            {{"dovek.tool.count", ok}, 1},
                            {{"dovek.tool.wait", ok}, 1},
                            {{"dovek.tool.duration", ok}, 1}}));
  std::move(*turn).finish(turn::Outcome::Success);
}

TEST_F(TelemetryHandles, ToolCallDroppedDuringUnwindingIsPanicked) {
  auto turn = turn::Turn::start();
  context::Scope scope(context::snapshot(turn));
  try {
    // Destroyed while the exception unwinds the block, which the destructor sees as an exception
    // in flight.
    auto call = tool::ToolCall::start(tool::Surface::Generic, tool::Dispatch::Native);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  { auto call = tool::ToolCall::start(tool::Surface::Generic, tool::Dispatch::Native); }
  // The second call was dropped after the exception had been handled, so it counts as interrupted.
  auto s = spans();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(attr(s[0], "dovek.tool.outcome"), "panicked");
  EXPECT_EQ(s[0].status_message, "panicked");
  EXPECT_EQ(attr(s[1], "dovek.tool.outcome"), "interrupted");
  std::move(*turn).finish(turn::Outcome::Success);
}

TEST_F(TelemetryHandles, ModelRequestRecordsPresentTokenKinds) {
  auto turn = turn::Turn::start();
  context::Scope scope(context::snapshot(turn));
  auto req = model::ModelRequest::start(model::Provider::Velmora);
  ASSERT_TRUE(req);
  req->first_output = 0.25;
  // Input 10, output 0, no cache_read and cache_creation 5: three token points are expected, the
  // zero among them.
  req->usage = model::TokenUsage{10, 0, std::nullopt, 5};
  model::record_token_usage(std::move(*req), model::Outcome::Success, model::ErrorKind::None);
  MetricAttributes a{
      {"dovek.model.provider", "velmora"}, {"dovek.model.outcome", "success"}, {"dovek.model.error", "none"}};
  auto with = [&](const char* kind) {
    auto b = a;
    b.emplace_back("dovek.model.token.kind", kind);
    return b;
  };
  auto r = recorded();
  // first_text was not set, so no such metric may appear.
  EXPECT_EQ(r, (decltype(r){{{"dovek.model.request.count", a}, 1},
                            {{"dovek.model.request.duration", a}, 1},
                            {{"dovek.model.first_output", a}, 1},
                            {{"dovek.model.tokens", with("input")}, 1},
                            {{"dovek.model.tokens", with("output")}, 1},
                            {{"dovek.model.tokens", with("cache_creation")}, 1}}));
  // The point's count alone would not show which number was recorded; the bucket shows that it was
  // the zero.
  auto out = buckets("dovek.model.tokens", with("output"));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], 1u) << "0 tokens fall in the first bucket";
  std::move(*turn).finish(turn::Outcome::Success);
}

TEST_F(TelemetryHandles, AttemptStatusClassification) {
  struct Case {
    uint16_t status;
    const char* outcome;
    const char* error;
    const char* cls;
  };
  // Includes values just outside the known ranges, 99 and 600, and the two 4xx codes that have an
  // error kind of their own.
  const Case cases[] = {{429, "failed", "rate_limit", "4xx"}, {401, "failed", "auth", "4xx"},
                        {503, "failed", "server", "5xx"},     {304, "failed", "http", "3xx"},
                        {101, "failed", "http", "1xx"},       {204, "success", "none", "2xx"},
                        {99, "failed", "http", "other"},      {600, "failed", "http", "other"}};
  for (const auto& c : cases) {
    auto k = model::attempt::classify_status(c.status);
    EXPECT_EQ(turn::label(k.outcome), c.outcome) << c.status;
    EXPECT_EQ(model::label(k.error), c.error) << c.status;
    EXPECT_EQ(k.status_class, c.cls) << c.status;
  }
}

TEST_F(TelemetryHandles, AttemptUnderRequestCarriesTraceparent) {
  auto turn = turn::Turn::start();
  context::Scope s1(context::snapshot(turn));
  auto req = model::ModelRequest::start(model::Provider::Velmora);
  // Nested in the turn's scope: the new frame keeps the turn and adds the request.
  context::Scope s2(context::request_of(req));
  auto attempt = model::attempt::ModelAttempt::start(true);
  ASSERT_TRUE(attempt);
  dovek_http::Request http;
  // The old header is spelled in mixed case to show that it is replaced regardless of case, while
  // the unrelated one stays.
  http.headers = {{"TraceParent", "stale"}, {"x-other", "1"}};
  auto out = model::attempt::ModelAttempt::inject_gateway_context(attempt, http);
  ASSERT_EQ(out.headers.size(), 2u);
  EXPECT_EQ(out.headers[0].name, "x-other");
  EXPECT_EQ(out.headers[1].name, "traceparent");
  const std::string& tp = out.headers[1].value;
  // 3 for "00-", 32 for the trace id, 1 dash, 16 for the span id and 3 for the flags.
  ASSERT_EQ(tp.size(), 55u);
  EXPECT_EQ(tp.substr(0, 3), "00-");
  EXPECT_EQ(tp.substr(52), "-01");
  EXPECT_EQ(tp.find_first_not_of("0123456789abcdef-"), std::string::npos);
  // The dash after the trace id, at 3 + 32.
  EXPECT_EQ(tp[35], '-');
  // Ended from the inside out, so the attempt is span 0, the request span 1 and the turn span 2.
  std::move(*attempt).response(503);
  model::record_token_usage(std::move(*req), model::Outcome::Failed, model::ErrorKind::Server);
  std::move(*turn).finish(turn::Outcome::Failed);
  auto s = spans();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].name, "dovek.model.attempt");
  EXPECT_EQ(s[0].kind, exporting::SpanKind::Client);
  EXPECT_EQ(s[0].parent_span_id, s[1].context.span_id);
  EXPECT_EQ(attr(s[0], "http.response.status_class"), "5xx");
  EXPECT_EQ(attr(s[0], "dovek.model.attempt.kind"), "retry");
  EXPECT_EQ(s[1].parent_span_id, s[2].context.span_id);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string trace;
  for (uint8_t b : s[0].context.trace_id) trace += {kHex[b >> 4], kHex[b & 15]};
  // The header must name the same trace as the exported attempt span.
  EXPECT_EQ(tp.substr(3, 32), trace);
}

TEST_F(TelemetryHandles, OllamaAndAbsentAttemptsCarryNoHeader) {
  auto turn = turn::Turn::start();
  context::Scope s1(context::snapshot(turn));
  auto req = model::ModelRequest::start(model::Provider::Ollama);
  context::Scope s2(context::request_of(req));
  auto attempt = model::attempt::ModelAttempt::start(false);
  // The attempt exists and is timed; the provider alone keeps the header away.
  ASSERT_TRUE(attempt);
  dovek_http::Request http;
  EXPECT_TRUE(model::attempt::ModelAttempt::inject_gateway_context(attempt, http).headers.empty());
  EXPECT_TRUE(model::attempt::ModelAttempt::inject_gateway_context(std::nullopt, http).headers.empty());
}

dovek_async::Async<void> record_tool_after_hops(dovek_async::Executor other) {
  // A hop through another strand: the task suspends and resumes on its own.
  auto hop = dovek_async::run_blocking(other, [] {});
  co_await std::move(hop);
  auto wait = dovek_async::sleep_for(std::chrono::milliseconds(5));
  co_await std::move(wait);
  // Starts after both suspensions, so it gets a call just if the turn's slot came along with the
  // task. If not, nothing is recorded and the test finds no span.
  auto call = tool::ToolCall::start(tool::Surface::Generic, tool::Dispatch::Native);
  if (call) std::move(*call).finish(tool::CallOutcome::Success);
}

TEST_F(TelemetryHandles, TurnScopeFollowsTheTaskAcrossSuspensions) {
  dovek_async::Runtime rt(2);
  auto turn = turn::Turn::start();
  auto snap = context::snapshot(turn);
  auto ex = rt.executor();
  // The lambda captures nothing and takes its values as parameters: those are copied into the
  // coroutine's frame, while captures would vanish with the temporary lambda.
  auto task = dovek_async::spawn(
      ex, [](std::optional<SpanContext> snap, dovek_async::Executor other) -> dovek_async::Async<void> {
        co_await context::in_turn(snap, record_tool_after_hops(other));
        // Outside the scope again.
        auto none = tool::ToolCall::start(tool::Surface::Generic, tool::Dispatch::Native);
        if (none) throw std::logic_error("a tool call outside the turn's scope");
      }(snap, rt.executor()));
  task.wait();
  // The test's own thread opened no scope, so the task's turn must not show here.
  EXPECT_EQ(context::current_turn(), nullptr);
  auto s = spans();
  // The tool call from inside the scope; the turn is still open and the start outside gave none.
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].parent_span_id, turn->span_context().span_id);
  std::move(*turn).finish(turn::Outcome::Success);
}

TEST_F(TelemetryHandles, SlotsCarriedToAnotherThread) {
  auto turn = turn::Turn::start();
  context::Scope s1(context::snapshot(turn));
  auto req = model::ModelRequest::start(model::Provider::Velmora);
  context::Scope s2(context::request_of(req));
  // Holds copies of both slots, taken while both scopes are open.
  auto carried = context::current();
  std::optional<std::array<uint8_t, 8>> parent;
  std::thread([&] {
    // Leaving early keeps parent empty, which makes the assertion after the join fail.
    if (context::current_turn()) return;  // a fresh thread has no slots
    context::Scope scope(carried);
    auto attempt = model::attempt::ModelAttempt::start(false);
    // Despite its name, parent receives the attempt's own span id and serves as proof that an
    // attempt was started. The attempt then ends with the lambda and is exported as interrupted.
    if (attempt) parent = attempt->span_context().span_id;
  }).join();
  ASSERT_TRUE(parent);
  auto s = spans();
  // The request and the turn are still open, so the attempt is the one span exported.
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].parent_span_id, req->span_context().span_id);
  EXPECT_EQ(s[0].context.trace_id, turn->span_context().trace_id);
}

// In a process of its own: telemetry was never set up there.
TEST(TelemetryOff, EveryStartGivesNone) {
  // In this style the child process runs the test binary afresh, so it does not inherit the
  // telemetry that the suite above installed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Made-up turn and request contexts fill both slots, so a missing parent cannot be why the
  // starts give none. The child exits with 0 if no handle was created and no telemetry is set.
  EXPECT_EXIT(
      {
        bool any = turn::Turn::start().has_value();
        SpanContext fake = new_span_context(nullptr);
        context::Scope turn_scope(std::optional<SpanContext>{fake});
        context::Scope request_scope(std::optional<context::Request>{context::Request{fake}});
        any = any || tool::ToolCall::start(tool::Surface::Generic, tool::Dispatch::Native).has_value();
        any = any || model::ModelRequest::start(model::Provider::Velmora).has_value();
        any = any || model::attempt::ModelAttempt::start(false).has_value();
        std::exit(any || telemetry() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dovek_telemetry
