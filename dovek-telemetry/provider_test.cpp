/*
 * Exercises telemetry from endpoint validation through init, recording and shutdown to the bytes a
 * loopback collector receives. The export scenarios start a collector, point a config at it,
 * finish a turn, end the pipelines through the handle or by destroying the runtime, and then look
 * at the requests the server kept. They report by a returned string, empty for success, because
 * they run in a child process where the parent sees only the exit code and stderr. The shutdown
 * test needs no pipeline: it fills in a ShutdownHandle by hand and plays the export thread itself.
 */
#include "dovek-telemetry/provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

#include "async/channel.h"
#include "async/runtime.h"
#include "config/feature_tables.h"
#include "dovek-telemetry/context.h"
#include "dovek-telemetry/instruments.h"
#include "dovek-telemetry/otlp.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"

namespace dovek_telemetry::provider {
namespace {

// Accepted endpoints must come back in normalised form. Rejected ones must give one fixed message,
// whatever the reason, and it does not repeat the endpoint.
TEST(TelemetryEndpoint, Validation) {
  struct Case {
    const char* endpoint;
    bool insecure;
    const char* base;  // nullptr: rejected
  };
  const Case cases[] = {
      {"https://collector.example.com", false, "https://collector.example.com"},
      {"http://localhost:4318/", false, "http://localhost:4318"},
      {"http://LOCALHOST:4318", false, "http://localhost:4318"},
      {"http://127.3.4.5:4318", false, "http://127.3.4.5:4318"},
      {"http://[::1]:4318", false, "http://[::1]:4318"},
      {"https://c.example.com/otlp//", false, "https://c.example.com/otlp"},
      {"http://collector.example.com", false, nullptr},
      {"http://collector.example.com", true, "http://collector.example.com"},
      {"http://128.0.0.1", false, nullptr},
      {"http://127.example.com", false, nullptr},
      {"ftp://localhost", true, nullptr},
      {"grpc://localhost:4317", true, nullptr},
      {"", false, nullptr},
      {"collector.example.com", false, nullptr},
      {"https://user@c.example.com", false, nullptr},
      {"https://:pw@c.example.com", false, nullptr},
      {"https://c.example.com?", false, nullptr},
      {"https://c.example.com/?a=1", false, nullptr},
      {"https://c.example.com/#x", false, nullptr},
      {"http://localhost/#", false, nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_endpoint(c.endpoint, c.insecure);
    if (c.base) {
      // A failed ASSERT leaves the test, so the dereference below is never reached with an error
      // in r.
      ASSERT_TRUE(r.has_value()) << c.endpoint;
      EXPECT_EQ(*r, c.base);
    } else {
      ASSERT_FALSE(r.has_value()) << c.endpoint;
      EXPECT_EQ(r.error().to_string(),
                "telemetry requires an HTTPS collector base URL (non-loopback HTTP requires allow_insecure_http), "
                "without credentials, query or fragment");
    }
  }
}

TEST(TelemetryInit, OffAndInvalid) {
  dovek_config::TelemetryConfig off;
  // Invalid on purpose: init must still succeed, which shows that a disabled config is not
  // validated.
  off.endpoint = "not a url";
  auto r = init(off);
  ASSERT_TRUE(r.has_value());
  // Two layers are checked: the outer expected says that init did not fail, the inner optional
  // that it made no handle.
  EXPECT_FALSE(r->has_value());

  dovek_config::TelemetryConfig empty;
  // Once enabled, a config whose endpoint was never set is an error and is not treated as switched
  // off.
  empty.enabled = true;
  EXPECT_EQ(init(empty).error().kind(), Error::Kind::InvalidEndpoint);
}

// The shutdown step against stand-in export threads: it finishes the work queue, and succeeds only
// on a report of true; a report of false, a thread that ends without one, and one that never
// reports are failures, and the caller goes on.
TEST(TelemetryShutdown, ReportOfTheExportThread) {
  // EndsSilently returns with the promise unset, so its destruction leaves a broken_promise error
  // in the future. Never keeps the promise alive and unset, so only a time limit inside shutdown
  // can end the wait.
  enum class Answer { True, False, EndsSilently, Never };
  struct Case {
    Answer answer;
    bool ok;
  };
  for (const Case c : {Case{Answer::True, true}, Case{Answer::False, false}, Case{Answer::EndsSilently, false},
                       Case{Answer::Never, false}}) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    // Shared, because the handle moves into shutdown while the thread is still receiving from the
    // same queue.
    auto requests = std::make_shared<dovek_async::Queue<std::monostate>>(1);
    std::promise<bool> report;
    // The future has to be taken before the promise moves into the thread; afterwards the local
    // promise has no state to take it from.
    ShutdownHandle handle{.requests = requests, .stopped = report.get_future()};
    std::promise<void> let_go;
    auto released = let_go.get_future();
    bool saw_end = false;
    // The promise is moved into the closure so that it dies with the thread. Captured by reference
    // it would outlive the thread, and EndsSilently would behave like Never.
    std::thread export_thread([&, report = std::move(report)]() mutable {
      // Blocks until shutdown finishes the queue. Nothing is ever sent, so an empty result here
      // means the end of the queue.
      saw_end = !requests->receive_blocking().has_value();
      if (c.answer == Answer::True) report.set_value(true);
      if (c.answer == Answer::False) report.set_value(false);
      // Holds the thread, and with it the unset promise, until shutdown has given up.
      if (c.answer == Answer::Never) released.wait();
    });
    auto result = shutdown(std::move(handle));
    // Released only after shutdown has returned, or Never would turn into EndsSilently, and before
    // the join, which would otherwise wait forever for the Never thread.
    let_go.set_value();
    export_thread.join();
    // The join puts the thread's write to saw_end before this read, so a plain bool is enough.
    EXPECT_TRUE(saw_end);
    EXPECT_EQ(result.has_value(), c.ok);
    if (!result) {
      // A report of false and a broken promise give the same kind as a real timeout, so a caller
      // cannot tell the three apart by kind.
      EXPECT_EQ(result.error().kind(), Error::Kind::ShutdownTimeout);
    }
  }
}

// A fake OTLP collector on loopback that keeps every export request it receives.
struct Collector {
  // The delay holds back each answer. With the prefix /otlp the routes become /otlp/v1/traces and
  // so on. The handlers copy the delay because they run after the constructor has returned.
  explicit Collector(std::chrono::milliseconds delay = {}, std::string prefix = "") {
    for (const char* path : {"/v1/traces", "/v1/metrics", "/v1/logs"})
      server.on("POST", prefix + path, [delay](const dovek_testing::HttpRequest&) {
        std::this_thread::sleep_for(delay);
        return dovek_testing::HttpResponse::text(200, "", "application/x-protobuf");
      });
  }
  // The path must match whole, prefix included. The result is a copy of what has arrived so far,
  // so a later request needs another call.
  std::vector<dovek_testing::HttpRequest> at(std::string_view path) const {
    std::vector<dovek_testing::HttpRequest> out;
    for (auto& r : server.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  // Its request list also holds posts that matched no route; the scenario with refused exports
  // counts on that.
  dovek_testing::HttpServer server;
};

// The suffix is appended unchanged: "/otlp/" gives an endpoint with a trailing slash, which init
// has to normalise for the exports to land on /otlp/v1/traces.
dovek_config::TelemetryConfig config_for(const Collector& c, std::string suffix = "") {
  dovek_config::TelemetryConfig t;
  t.enabled = true;
  t.endpoint = c.server.base_url() + suffix;
  return t;
}

// Attributes without a value or with a value that is not a string are left out, so comparing the
// map says nothing about them. A repeated key keeps its last value.
std::map<std::string, std::string> text_attributes(const std::vector<otlp::KeyValue>& kvs) {
  std::map<std::string, std::string> out;
  for (const auto& kv : kvs)
    if (kv.value)
      if (auto* s = std::get_if<std::string>(&kv.value->value)) out[kv.key] = *s;
  return out;
}

// Each scenario runs in a process of its own: telemetry is set up once per process.
#define IN_OWN_PROCESS(body)                                                                  \
  GTEST_FLAG_SET(death_test_style, "threadsafe");                                             \
  EXPECT_EXIT(                                                                                \
      {                                                                                       \
        std::string failure = [&]() -> std::string body();                                    \
        if (!failure.empty()) std::fprintf(stderr, "scenario failed: %s\n", failure.c_str()); \
        std::fflush(stderr);                                                                  \
        dovek_testing::exit_child(failure.empty() ? 0 : 1);                                   \
      },                                                                                      \
      ::testing::ExitedWithCode(0), "")

// The tool call finds its parent through the Scope around the turn's snapshot. It finishes before
// the turn, and the test expects its span first in the export. The server must have no requests
// before shutdown, which shows that shutdown caused the export and not finish. Metrics may come in
// more than one request, so the last one is decoded.
TEST(TelemetryExport, TurnArrivesAtTheCollector) {
  // The collector is created inside the child, before the handle, so it is destroyed after it.
  // Each early return names the check that failed and makes the exit code 1.
  IN_OWN_PROCESS({
    Collector collector({}, "/otlp");
    auto handle = init(config_for(collector, "/otlp/"));
    if (!handle || !*handle) return "init failed";
    if (init(config_for(collector)).error().kind() != Error::Kind::AlreadyInitialized) return "second init";
    {
      auto turn = turn::Turn::start();
      context::Scope scope(context::snapshot(turn));
      auto call = tool::ToolCall::start(tool::Surface::Generic, tool::Dispatch::Native);
      call->mark_started();
      std::move(*call).finish(tool::CallOutcome::Success);
      std::move(*turn).finish(turn::Outcome::Success);
    }
    if (collector.server.requests().size() != 0) return "exported before the batch was due";
    if (auto ok = std::move(**handle).shutdown(); !ok) return std::string(ok.error().to_string());

    auto traces = collector.at("/otlp/v1/traces");
    if (traces.size() != 1) return "traces: " + std::to_string(traces.size());
    if (traces[0].header("content-type") != "application/x-protobuf") return "content type";
    auto req = dovek_formats::protobuf::decode<otlp::ExportTraceServiceRequest>(traces[0].body);
    if (!req || req->resource_spans.size() != 1) return "trace request";
    const auto& rs = req->resource_spans[0];
    auto resource = text_attributes(rs.resource->attributes);
    if (resource != std::map<std::string, std::string>{{"service.name", "dovek-cli"},
                                                       {"service.version", "0.1.116"},
                                                       {"dovek.telemetry.schema.version", "3"}})
      return "resource";
    if (rs.scope_spans.size() != 1 || rs.scope_spans[0].scope->name != "dovek.telemetry") return "scope";
    const auto& spans = rs.scope_spans[0].spans;
    if (spans.size() != 2 || spans[0].name != "dovek.tool.call" || spans[1].name != "dovek.turn") return "spans";
    if (spans[0].parent_span_id != spans[1].span_id || spans[0].trace_id != spans[1].trace_id) return "parent";
    if (spans[1].trace_id.size() != 16 || spans[1].span_id.size() != 8 || !spans[1].parent_span_id.empty())
      return "ids";
    if (text_attributes(spans[1].attributes)["dovek.turn.outcome"] != "success") return "turn attribute";

    auto metrics = collector.at("/otlp/v1/metrics");
    if (metrics.empty()) return "no metrics";
    auto m = dovek_formats::protobuf::decode<otlp::ExportMetricsServiceRequest>(metrics.back().body);
    if (!m) return "metrics decode";
    std::vector<std::string> names;
    for (const auto& metric : m->resource_metrics.at(0).scope_metrics.at(0).metrics) {
      // Gathered in export order and compared as a whole list below, so a missing, extra or
      // reordered metric fails.
      names.push_back(metric.name);
      if (metric.name == "dovek.turn.count") {
        // std::get throws if the metric carries another kind of data, which fails the scenario
        // without a returned message.
        const auto& sum = std::get<otlp::Sum>(metric.data);
        if (!sum.is_monotonic || sum.aggregation_temporality != 2 || sum.data_points.size() != 1 ||
            std::get<int64_t>(sum.data_points[0].value) != 1 || metric.unit != "{turn}")
          return "turn count";
      }
      if (metric.name == "dovek.turn.duration") {
        const auto& h = std::get<otlp::Histogram>(metric.data);
        if (h.data_points.at(0).explicit_bounds != std::vector<double>{0.1, 0.5, 1, 2, 5, 10, 30, 60, 120, 300})
          return "turn bounds";
        // Ten bounds make eleven buckets, the last one for values above 300.
        if (h.data_points[0].count != 1 || h.data_points[0].bucket_counts.size() != 11) return "turn histogram";
      }
    }
    if (names != std::vector<std::string>{"dovek.tool.count", "dovek.tool.wait", "dovek.tool.duration",
                                          "dovek.turn.count", "dovek.turn.duration"})
      return "metric names";

    auto logs = collector.at("/otlp/v1/logs");
    if (logs.size() != 1) return "logs";
    auto l = dovek_formats::protobuf::decode<otlp::ExportLogsServiceRequest>(logs[0].body);
    if (!l) return "logs decode";
    const auto& rec = l->resource_logs.at(0).scope_logs.at(0).log_records.at(0);
    if (rec.event_name != "dovek.turn.completed" || rec.span_id != spans[1].span_id || rec.attributes.size() != 2)
      return "log record";
    return "";
  });
}

// Each answer is held back for 1500 ms. Waiting for three of them in turn would take 4500 ms, so
// the 3500 ms limit shows that shutdown gives up by itself. The clock covers the shutdown alone,
// not the setup.
TEST(TelemetryExport, SilentCollectorMakesShutdownTimeOut) {
  IN_OWN_PROCESS({
    Collector collector(std::chrono::milliseconds(1500));
    auto handle = init(config_for(collector));
    if (!handle || !*handle) return "init failed";
    std::move(*turn::Turn::start()).finish(turn::Outcome::Success);
    auto begin = std::chrono::steady_clock::now();
    auto ok = std::move(**handle).shutdown();
    auto took = std::chrono::steady_clock::now() - begin;
    if (ok || ok.error().kind() != Error::Kind::ShutdownTimeout) return "shutdown succeeded";
    if (took > std::chrono::milliseconds(3500)) return "shutdown took too long";
    return "";
  });
}

// The export thread's owner ending (the runtime it was started on) shuts the pipelines down as
// the handle's shutdown does: what they hold still reaches the collector.
TEST(TelemetryExport, OwnersEndFlushesThePipelines) {
  // The handle moves to a variable outside the inner block so that it outlives the runtime;
  // destroyed inside, it could have caused the flush itself. The requests are counted right after
  // the block without a wait, so the flush must be complete when the runtime's destructor returns.
  IN_OWN_PROCESS({
    Collector collector;
    std::optional<TelemetryHandle> kept;
    {
      dovek_async::Runtime runtime(1, 1);
      auto handle = init(config_for(collector));
      if (!handle || !*handle) return "init failed";
      kept.emplace(std::move(**handle));
      std::move(*turn::Turn::start()).finish(turn::Outcome::Success);
      if (!collector.at("/v1/traces").empty()) return "exported before the batch was due";
    }
    if (collector.at("/v1/traces").size() != 1) return "traces";
    if (collector.at("/v1/logs").size() != 1) return "logs";
    return "";
  });
}

// A command that ends the runtime the pipelines were started on before the run shuts telemetry
// down (a one-shot run does): the shutdown then reports how the owner's flush went.
TEST(TelemetryExport, ShutdownAfterTheOwnersEndReportsItsDelivery) {
  struct Case {
    const char* collector_prefix;  // elsewhere than "": every export is refused with 404
    bool delivered;
  };
  // The second row moves the collector's routes but not the config, so exports still go to
  // /v1/traces and its siblings, where no handler answers.
  for (const Case c : {Case{"", true}, Case{"/elsewhere", false}}) {
    SCOPED_TRACE(c.collector_prefix);
    // The threadsafe style executes the test again from its start in the child, so the loop
    // reaches the current row anew. The count of three requests must hold in both rows, since
    // refused exports were sent too; only the result of shutdown tells the rows apart.
    IN_OWN_PROCESS({
      Collector collector({}, c.collector_prefix);
      std::optional<TelemetryHandle> kept;
      {
        dovek_async::Runtime runtime(1, 1);
        auto handle = init(config_for(collector));
        if (!handle || !*handle) return "init failed";
        kept.emplace(std::move(**handle));
        std::move(*turn::Turn::start()).finish(turn::Outcome::Success);
      }
      if (collector.server.requests().size() < 3) return "not flushed at the owner's end";
      auto ok = std::move(*kept).shutdown();
      if (ok.has_value() != c.delivered) return ok ? "succeeded" : std::string(ok.error().to_string());
      return "";
    });
  }
}

}  // namespace
}  // namespace dovek_telemetry::provider
