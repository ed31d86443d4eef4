// The telemetry a turn leaves: a model-request span per model call with the gateway's attempts
// inside it, and a span per tool call, all under the turn's span.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>

#include "async/runtime.h"
#include "dovek-core/session/budget/capacity.h"
#include "dovek-core/session/stream/model_telemetry.h"
#include "dovek-core/session/turns/turn.h"
#include "dovek-core/session/turns/turn_testing.h"
#include "dovek-telemetry/instruments.h"
#include "testing/fake_gateway.h"
#include "testing/temp_home.h"

namespace dovek_core::session::turn {
namespace {

namespace dispatch = dovek_execution_contracts::dispatch;
namespace outcome = dovek_execution_contracts::outcome;
namespace t = dovek_telemetry;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_formats::json::Value;
using dovek_testing::GatewayReply;

using Tools = test_support::SpanTools;

// Drops the turn's events, because the tests here judge a turn by its finished spans and by the
// requests the gateway received.
class Sink : public turn_events::TurnSink {
 public:
  void emit(turn_events::TurnEvent) override {}
};

// Keeps exported spans in memory for the check to read. Metrics and logs are accepted and dropped:
// returning true reports them as exported.
class Recorder : public t::exporting::Exporter {
 public:
  bool export_spans(const std::vector<t::exporting::SpanRecord>& s) override {
    // Guards the vector, to which each batch is appended, so spans from several exports add up.
    // recorded_turn reads it without the lock, but only after the turn has finished and
    // force_flush has returned.
    std::lock_guard lock(mu);
    spans.insert(spans.end(), s.begin(), s.end());
    return true;
  }
  bool export_metrics(const std::vector<t::exporting::MetricRecord>&) override { return true; }
  bool export_logs(const std::vector<t::exporting::LogRecord>&) override { return true; }
  std::mutex mu;
  std::vector<t::exporting::SpanRecord> spans;
};

// Builds one stream event that carries a whole tool call. The id and name go into the JSON
// unescaped, so they must hold no quotes or backslashes. `index` tells apart the calls of one
// response: four calls take 0 to 3. The arguments are a JSON string holding an empty object.
std::string tool_call(int index, std::string_view id, std::string_view name) {
  return R"({"choices":[{"delta":{"tool_calls":[{"index":)" + std::to_string(index) + R"(,"id":")" + std::string(id) +
         R"(","function":{"name":")" + std::string(name) + R"(","arguments":"{}"}}]}}]})";
}
const std::string kStop = R"({"choices":[{"delta":{},"finish_reason":"stop"}]})";
const std::string kDone = R"({"choices":[{"delta":{"content":"done"}}]})";
const std::string kUsage = R"({"choices":[],"usage":{"prompt_tokens":50,"completion_tokens":5,"total_tokens":55}})";

// Returns the empty string both when the key is absent and when its value is not a string, so
// comparing the result with a non-empty expected value fails in either case.
std::string attr(const t::exporting::SpanRecord& s, std::string_view key) {
  for (const auto& a : s.attributes)
    if (a.key == key)
      if (const auto* v = std::get_if<std::string>(&a.value)) return *v;
  return "";
}

// Writes two lowercase digits per byte, high half first, as the traceparent header needs: 0x0f
// gives "0f", with its leading zero kept.
std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

class TurnSpans : public session::test_support::SessionTest {
 protected:
  dovek_async::Runtime runtime{2, 1};
  dovek_testing::FakeGateway gateway;
  Sink sink;
  CancelToken cancel;
  engine::EngineOptions options;

  void SetUp() override {
    options.runtime = &runtime;
    // Returns at once, so the open retried after a 503 costs the test no time.
    options.open_sleep = [](std::chrono::milliseconds) {};
    options.retry_wait = [](std::chrono::milliseconds) { return false; };
  }

  // Makes a fresh session for each call and blocks until the turn ends. The context holds plain
  // pointers to the local session and the fixture's members, so returning earlier would leave them
  // dangling.
  [[nodiscard]] std::expected<void, DovekError> turn(std::string_view input) {
    ChatSession s = session_with_writer();
    s.provider_base_url = gateway.base_url();
    s.model_context_windows[capacity::capacity_key(s)] = 200'000;
    return test_support::run_turn_and_wait(runtime, {.session = &s,
                                                     .input = UserInput::text_only(std::string(input)),
                                                     .dispatch = std::make_shared<Tools>(),
                                                     .sink = &sink,
                                                     .cancel = cancel,
                                                     .options = &options});
  }

  // Runs a turn under a recorded turn span (in a process of its own: telemetry is set once) and
  // hands `check` the finished spans; whatever it returns is a failure.
  void recorded_turn(std::function<std::string(const std::vector<t::exporting::SpanRecord>&)> check) {
    // In this style the child process starts the test binary again and repeats the test up to the
    // death statement. The fixture, the gateway and the replies queued before this call are
    // therefore built anew in the child, and it is the child's gateway that `check` sees.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The order inside matters: telemetry is set before the turn span starts, the scope closes
    // before the span is finished, and the flush comes before `check` reads the recorder. The
    // turn's own result is discarded, since one test makes it fail. A problem reaches the parent
    // as exit code 1, with its text on stderr; the empty pattern accepts any output.
    EXPECT_EXIT(
        {
          auto recorder = std::make_shared<Recorder>();
          auto pipelines = std::make_shared<t::Pipelines>(recorder);
          t::set_telemetry(std::make_shared<t::turn::Instruments>(t::turn::Instruments{pipelines}));
          auto span = t::turn::Turn::start();
          {
            t::context::Scope in_turn(t::context::snapshot(span));
            (void)turn("go");
          }
          std::move(*span).finish(t::turn::Outcome::Success);
          pipelines->force_flush();
          std::string problem = check(recorder->spans);
          if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
          dovek_testing::exit_child(problem.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
};

TEST_F(TurnSpans, ModelRequestsAndToolCallsNestUnderTheTurn) {
  // Each open takes the next reply: the 503 answers the first attempt, the tool call its retry,
  // and the final text the follow-up after the tool. That makes two model requests, three attempts
  // and one tool call.
  gateway.push_chat(GatewayReply::error(503, "busy"));
  gateway.push_chat(GatewayReply::sse({tool_call(0, "c1", "ok"), kStop}));
  gateway.push_chat(GatewayReply::sse({kDone, kStop, kUsage}));
  recorded_turn([this](const std::vector<t::exporting::SpanRecord>& spans) -> std::string {
    // Holds pointers into `spans`, which stay valid because the vector is not changed during the
    // check.
    std::map<std::string, std::vector<const t::exporting::SpanRecord*>> by_name;
    for (const auto& s : spans) by_name[s.name].push_back(&s);
    // Must come before the fixed indexes below. Looking up a missing name creates an empty list,
    // so an absent span shows up here as a wrong count and not as an out-of-range access.
    if (by_name["dovek.turn"].size() != 1 || by_name["dovek.model.request"].size() != 2 ||
        by_name["dovek.model.attempt"].size() != 3 || by_name["dovek.tool.call"].size() != 1)
      return "unexpected span counts: " + std::to_string(spans.size());
    const auto& turn = *by_name["dovek.turn"][0];
    // Compares the trace id as well as the parent id, since a span id identifies a span only
    // within its trace.
    auto child_of = [](const t::exporting::SpanRecord& child, const t::exporting::SpanRecord& parent) {
      return child.context.trace_id == parent.context.trace_id && child.parent_span_id == parent.context.span_id;
    };
    // Both requests must end in success with no error, although the first one met a 503: a failed
    // attempt that is then retried does not mark its request as failed.
    for (const auto* r : by_name["dovek.model.request"]) {
      if (!child_of(*r, turn)) return "a model request outside the turn";
      if (attr(*r, "dovek.model.provider") != "velmora" || attr(*r, "dovek.model.outcome") != "success" ||
          attr(*r, "dovek.model.error") != "none")
        return "model request attributes";
    }
    // Relies on recorded order: the first request and its attempts are expected ahead of those of
    // the follow-up.
    const auto& first = *by_name["dovek.model.request"][0];
    const auto& second = *by_name["dovek.model.request"][1];
    const auto& attempts = by_name["dovek.model.attempt"];
    // The retried open is one request of two attempts.
    if (!child_of(*attempts[0], first) || !child_of(*attempts[1], first) || !child_of(*attempts[2], second))
      return "attempts outside their request";
    if (attr(*attempts[0], "http.response.status_class") != "5xx" ||
        attr(*attempts[1], "dovek.model.attempt.kind") != "retry")
      return "attempt attributes";
    const auto& call = *by_name["dovek.tool.call"][0];
    // The tool call hangs directly under the turn, beside the model requests and not inside the
    // one that asked for it.
    if (!child_of(call, turn) || attr(call, "dovek.tool.outcome") != "success" ||
        attr(call, "dovek.tool.surface") != "generic" || attr(call, "dovek.tool.dispatch") != "native")
      return "tool call span";
    auto requests = gateway.requests_to("/v1/chat/completions");
    if (requests.size() != 3) return "gateway requests";
    for (size_t i = 0; i < 3; ++i) {
      // The W3C form is version, trace id, span id and flags. The header must name the attempt's
      // span, not the request's, so the 503 and its retry carry different values. Only the lowest
      // flag bit, the sampled one, is compared.
      std::string expected = "00-" + hex(attempts[i]->context.trace_id) + "-" + hex(attempts[i]->context.span_id) +
                             ((attempts[i]->context.trace_flags & 1) ? "-01" : "-00");
      if (requests[i].header("traceparent").value_or("") != expected)
        return "traceparent of request " + std::to_string(i);
    }
    return "";
  });
}

TEST_F(TurnSpans, ToolOutcomesAndAFailedRequest) {
  // One response asks for four tools, each of which ends differently in SpanTools.
  gateway.push_chat(GatewayReply::sse({tool_call(0, "c1", "ok"), tool_call(1, "c2", "bad"), tool_call(2, "c3", "nope"),
                                       tool_call(3, "c4", "boom"), kStop}));
  // Answers the follow-up that carries the tool results, so the first model request succeeds and
  // the second fails.
  gateway.push_chat(GatewayReply::error(400, R"({"error":{"message":"no"}})"));
  recorded_turn([](const std::vector<t::exporting::SpanRecord>& spans) -> std::string {
    // Multisets ignore the order in which the spans finished but still count duplicates, so a
    // second "failed/http" would be caught.
    std::multiset<std::string> calls, requests;
    for (const auto& s : spans) {
      if (s.name == "dovek.tool.call") {
        calls.insert(attr(s, "dovek.tool.outcome") + "/" + attr(s, "dovek.tool.surface") + "/" +
                     attr(s, "dovek.tool.dispatch"));
      } else if (s.name == "dovek.model.request") {
        requests.insert(attr(s, "dovek.model.outcome") + "/" + attr(s, "dovek.model.error"));
      }
    }
    // In call order: "ok" succeeds, "bad" returns an error from the computer surface over MCP,
    // "nope" is refused at approval, and "boom" throws and counts as panicked. The refused call
    // leaves a span too.
    if (calls != std::multiset<std::string>{"success/generic/native", "failed/computer/mcp", "denied/generic/native",
                                            "panicked/generic/native"})
      return "tool call outcomes";
    if (requests != std::multiset<std::string>{"success/none", "failed/http"}) return "model request outcomes";
    return "";
  });
}

// Telemetry off: no request carries a trace header, and no record is started.
TEST_F(TurnSpans, NothingWhileTelemetryIsOff) {
  // The turn runs in the test's own process. recorded_turn sets telemetry only in its child, so
  // nothing has switched it on here.
  gateway.push_chat(GatewayReply::sse({tool_call(0, "c1", "ok"), kStop}));
  gateway.push_chat(GatewayReply::sse({kDone, kStop, kUsage}));
  ASSERT_TRUE(turn("go"));
  auto requests = gateway.requests_to("/v1/chat/completions");
  // Has to stop the test on a mismatch, as the loop below would pass without checking anything if
  // there were no requests.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_FALSE(r.header("traceparent"));
  EXPECT_FALSE(model_telemetry::start(false));
}

}  // namespace
}  // namespace dovek_core::session::turn
