/*
 * Checks the export client at two levels: classify on results made by hand, and send_bytes against
 * a local test server with the log captured. The sending tests script or stall the server's
 * answers, send one request after another, and compare what the caller gets with what was logged.
 * A capture is set up before the first send, so the events it returns cover the whole exchange.
 */
#include "dovek-telemetry/transport.h"

#include <gtest/gtest.h>

#include <mutex>

#include "dovek-telemetry/otlp.h"
#include "log/log.h"
#include "testing/http_server.h"

namespace dovek_telemetry::transport {
namespace {

// Sets partial_success even for zero rejections and an empty message, a report that is present but
// must still count as success.
std::string partial(int64_t rejected, std::string message) {
  otlp::ExportTraceServiceResponse r;
  r.partial_success = otlp::ExportTracePartialSuccess{{rejected, std::move(message)}};
  return dovek_formats::protobuf::encode(r);
}

TEST(TelemetryTransport, Classification) {
  struct Case {
    uint16_t status;
    std::string body;
    const char* failure;  // nullptr: success
  };
  // Rejected items outweigh the message, which may be empty. The body of the invalid_response row
  // does not parse as protobuf, and that is a failure even under status 200. Statuses 204 and 202
  // fail like 503 does.
  const Case cases[] = {
      {200, "", nullptr},
      {200, partial(0, ""), nullptr},
      {200, partial(3, "bad"), "partial_rejection"},
      {200, partial(3, ""), "partial_rejection"},
      {200, partial(0, "slow down"), "collector_warning"},
      {200, "\xff\xff", "invalid_response"},
      {204, "", "http_status_204"},
      {202, "", "http_status_202"},
      {302, "", "http_status_302"},
      {503, "", "http_status_503"},
  };
  for (const auto& c : cases) {
    auto r = ObservedClient::classify(Signal::Traces, ExportResponse{c.status, {}, c.body});
    // A success becomes "<ok>", so an unexpected pass shows up as a mismatch and the absent error
    // is not read.
    if (c.failure) EXPECT_EQ(r ? "<ok>" : r.error().to_string(), c.failure) << c.status;
    else EXPECT_TRUE(r.has_value()) << c.status;
  }
  // The two errors differ only in their kind, so the kind alone must separate "timeout" from
  // "transport".
  dovek_http::Error timeout{dovek_http::ErrorKind::Timeout, "u", "m"};
  dovek_http::Error refused{dovek_http::ErrorKind::Connect, "u", "m"};
  EXPECT_EQ(ObservedClient::classify(Signal::Logs, std::unexpected(timeout)).error().to_string(), "timeout");
  EXPECT_EQ(ObservedClient::classify(Signal::Logs, std::unexpected(refused)).error().to_string(), "transport");
}

TEST(TelemetryTransport, OneDiagnosticPerStreakWithoutCollectorText) {
  dovek_testing::HttpServer server;
  std::mutex mu;
  std::vector<dovek_testing::HttpResponse> script;
  // The handler looks at the script when a request arrives, so it can be filled after this
  // registration. Each request takes the first entry, and front() on an empty vector is undefined,
  // so the client must not send more requests than there are entries.
  server.on("POST", "/v1/traces", [&](const dovek_testing::HttpRequest&) {
    std::lock_guard lock(mu);
    auto r = script.front();
    script.erase(script.begin());
    return r;
  });
  auto ok = dovek_testing::HttpResponse::text(200, "", "application/x-protobuf");
  auto warning = dovek_testing::HttpResponse::text(200, partial(0, "secret collector words"), "application/x-protobuf");
  // The 503 opens a failure streak, in which the 204 and the rejection stay silent, and the first
  // ok ends it. The first warning is logged and the second is not; the next ok resets that, so the
  // third warning is logged again. The 500 opens a new failure streak, which the last warning
  // ends.
  script = {dovek_testing::HttpResponse::text(503, "down"),
            dovek_testing::HttpResponse::text(204, ""),
            dovek_testing::HttpResponse::text(200, partial(1, "x"), "application/x-protobuf"),
            ok,
            warning,
            warning,
            ok,
            warning,
            dovek_testing::HttpResponse::text(500, ""),
            warning};

  dovek_log::Capture capture;
  ObservedClient client(dovek_http::Client(), Signal::Traces);
  dovek_http::Request req{"POST", server.base_url() + "/v1/traces", {}, "body"};
  std::vector<std::string> results;
  // One send for each of the ten scripted answers.
  for (size_t i = 0; i < 10; ++i) {
    auto r = client.send_bytes(req);
    // Status and body are joined, so a delivered warning shows as "200:", which proves that the
    // collector's words do not reach the caller either.
    results.push_back(r ? std::to_string(r->status) + ":" + r->body : r.error().to_string());
  }
  EXPECT_EQ(results, (std::vector<std::string>{"http_status_503", "http_status_204", "partial_rejection",
                                               "200:", "200:", "200:", "200:", "200:", "http_status_500", "200:"}));
  auto events = capture.events();
  const std::string failed =
      "telemetry export failed; check collector connectivity and ingestion credentials; repeated diagnostics "
      "suppressed until recovery";
  const std::string warned =
      "telemetry collector warning (details redacted); repeated diagnostics suppressed until recovery";
  using F = std::vector<std::pair<std::string, std::string>>;
  // Seven events for ten sends. In the last pair the warning stands before the recovery because
  // send_bytes logs in that order.
  std::vector<dovek_log::Event> want = {
      {dovek_log::Level::Warn, "dovek_telemetry::transport", failed,
       F{{"signal", "traces"}, {"reason", "http_status_503"}}},
      {dovek_log::Level::Info, "dovek_telemetry::transport", "telemetry export recovered", F{{"signal", "traces"}}},
      {dovek_log::Level::Warn, "dovek_telemetry::transport", warned,
       F{{"signal", "traces"}, {"reason", "collector_warning"}}},
      {dovek_log::Level::Warn, "dovek_telemetry::transport", warned,
       F{{"signal", "traces"}, {"reason", "collector_warning"}}},
      {dovek_log::Level::Warn, "dovek_telemetry::transport", failed,
       F{{"signal", "traces"}, {"reason", "http_status_500"}}},
      {dovek_log::Level::Warn, "dovek_telemetry::transport", warned,
       F{{"signal", "traces"}, {"reason", "collector_warning"}}},
      {dovek_log::Level::Info, "dovek_telemetry::transport", "telemetry export recovered", F{{"signal", "traces"}}},
  };
  EXPECT_EQ(events, want);
  // The last answer was a warning: it set warned and cleared failed.
  EXPECT_EQ(client.debug(), "ObservedClient { client: Client, signal: Traces, failed: false, warned: true }");
}

// An answer other than 200 fails with its status as it arrives: its body, which may never come
// whole, is not read.
TEST(TelemetryTransport, AFailedStatusIsReportedWithoutItsBody) {
  dovek_testing::HttpServer server;
  auto stalled = std::make_shared<dovek_testing::HttpFeed>();
  // Pushed without ending the feed, so a reader gets the first bytes and then waits for more.
  stalled->push("the collector is down");
  server.on("POST", "/v1/logs", [&](const auto&) { return dovek_testing::HttpResponse::fed(stalled, "text/plain"); });
  server.on("POST", "/v1/traces", [&](const auto&) {
    auto r = dovek_testing::HttpResponse::fed(stalled, "text/plain");
    r.status = 503;
    return r;
  });
  dovek_log::Capture capture;
  dovek_http::ClientOptions options;
  // Bounds the wait for the stalled body, and so the length of this test.
  options.timeout = std::chrono::milliseconds(500);
  dovek_http::Client http(options);
  // Both observers get a copy of the same client and therefore the same time limit.
  ObservedClient traces(http, Signal::Traces), logs(http, Signal::Logs);
  auto failed = traces.send_bytes({"POST", server.base_url() + "/v1/traces", {}, ""});
  ASSERT_FALSE(failed);
  // Had the body been read, the result would be "timeout" and not the status.
  EXPECT_EQ(failed.error().to_string(), "http_status_503");
  // A 200 whose body stalls is still read, and fails with the client's error.
  auto timed_out = logs.send_bytes({"POST", server.base_url() + "/v1/logs", {}, ""});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().to_string(), "timeout");
  // Ends the feed while the server still exists, so no answer is left waiting for more body.
  stalled->end();
}

TEST(TelemetryTransport, SignalsKeepTheirOwnFlags) {
  dovek_testing::HttpServer server;
  server.on("POST", "/v1/traces", [](const auto&) { return dovek_testing::HttpResponse::text(500, ""); });
  server.on("POST", "/v1/metrics", [](const auto&) { return dovek_testing::HttpResponse::text(200, ""); });
  dovek_log::Capture capture;
  dovek_http::Client http;
  ObservedClient traces(http, Signal::Traces), metrics(http, Signal::Metrics);
  // The calls alternate so that shared flags would show: each metrics success would clear the
  // traces failure, giving a warning and a recovery in both rounds, four events where one is
  // expected.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(traces.send_bytes({"POST", server.base_url() + "/v1/traces", {}, ""}));
    EXPECT_TRUE(metrics.send_bytes({"POST", server.base_url() + "/v1/metrics", {}, ""}));
  }
  auto events = capture.events();
  // Stops the test on a wrong count, since the next line indexes the first event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields[0], (std::pair<std::string, std::string>{"signal", "traces"}));
}

}  // namespace
}  // namespace dovek_telemetry::transport
