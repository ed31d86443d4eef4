/*
 * Runs the record wait against a local HTTP server that plays scripted answers, and checks the
 * outcome, the number of requests and the time taken. wait_with serves the simple cases by
 * flattening the outcome into text. The last test goes one level higher, through
 * retrieve_and_store, because a stop by the user is handled there. The time bounds are part of
 * what is proved: they tell an abandoned request from one that was waited out.
 */
#include "dovek-runtime/cloud_tasks/megaplan/result.h"

#include <gtest/gtest.h>

#include <atomic>

#include "agents-client/rest_client.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-runtime/cloud_tasks/megaplan/artifacts.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"

namespace dovek_runtime::cloud_tasks::megaplan::result {
namespace {

using dovek_testing::HttpRequest;
using dovek_testing::HttpResponse;
using Clock = std::chrono::steady_clock;

struct Waited {
  std::string outcome;  // "ended <status>", the failure text, or "timed out"
  size_t requests = 0;
  Clock::duration took{};
};

// Serves `answers` one after another on the run's record (the last one repeats) and waits.
Waited wait_with(std::vector<HttpResponse> answers, Clock::duration budget) {
  // The answers must not be empty, since the last index is size() - 1. The run is asked for as
  // "r1", while the path carries "run_r1".
  dovek_testing::HttpServer server;
  std::atomic<size_t> served{0};
  server.on("GET", "/v1/runs/run_r1", [&](const HttpRequest& r) {
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    // The counter is atomic because the handler runs on the server's side while the test thread
    // waits.
    size_t i = served++;
    return answers[std::min(i, answers.size() - 1)];
  });
  auto client = dovek_agents_client::client::ManagedAgentsClient::with_root_ca(server.base_url(), std::nullopt);
  dovek_async::Runtime rt{1, 1};
  auto started = Clock::now();
  auto outcome = dovek_async::spawn(rt.executor(), wait_for_run(*client, "tok", "r1", "r1", Clock::now() + budget,
                                                                rt.blocking_executor()))
                     .wait();
  struct Text {
    std::string operator()(const Ended& e) const { return "ended " + e.record.status; }
    std::string operator()(const Failed& f) const { return f.text; }
    std::string operator()(const TimedOut&) const { return "timed out"; }
  };
  // The clock is read after the wait has returned, so took covers the whole wait.
  return {std::visit(Text{}, outcome), server.request_count(), Clock::now() - started};
}

HttpResponse record(std::string status) {
  return HttpResponse::text(200, R"({"status":")" + status + R"("})", "application/json");
}

// "running" is not final, so a second request must follow after the pause; the other three final
// statuses end the wait at the first answer.
TEST(RunRecordWaitTest, PollsOnceASecondUntilTheRunEnds) {
  auto w = wait_with({record("running"), record("succeeded")}, std::chrono::seconds(20));
  EXPECT_EQ(w.outcome, "ended succeeded");
  EXPECT_EQ(w.requests, 2u);
  // One pause of a second lies between the two requests; the bound is a little lower to allow for
  // timer tolerance.
  EXPECT_GE(w.took, std::chrono::milliseconds(950));
  for (std::string status : {"failed", "needs_attention", "cancelled"})
    EXPECT_EQ(wait_with({record(status)}, std::chrono::seconds(20)).outcome, "ended " + status);
}

TEST(RunRecordWaitTest, OneFailedRequestEndsTheWaitInTheEnginesWords) {
  // The script would repeat the 401 for ever, so a count of one proves that nothing is retried.
  auto w = wait_with({HttpResponse::text(401, "{}")}, std::chrono::seconds(20));
  EXPECT_EQ(w.requests, 1u);
  EXPECT_TRUE(w.outcome.starts_with("Cloud result r1 could not be retrieved: ")) << w.outcome;
  // This record is well-formed and has a final status; its 4 MiB reply alone makes the fetch fail,
  // which shows that a size error ends the wait just as a refused request does.
  std::string big = R"({"status":"succeeded","worker_reply":")" + std::string(4 * 1024 * 1024, 'x') + "\"}";
  EXPECT_EQ(wait_with({HttpResponse::text(200, big)}, std::chrono::seconds(20)).outcome,
            "Cloud result r1 could not be retrieved: config error: Cloud result exceeds size limit");
}

TEST(RunRecordWaitTest, TheDeadlineEndsTheWait) {
  // A status in another letter case does not end the run.
  auto w = wait_with({record("Succeeded")}, std::chrono::milliseconds(1500));
  EXPECT_EQ(w.outcome, "timed out");
  // With a budget of 1.5 seconds the requests go out at about 0 and 1 second; the next check, at
  // about 2 seconds, is past the deadline.
  EXPECT_EQ(w.requests, 2u);
  // Past already: nothing is asked.
  EXPECT_EQ(wait_with({record("succeeded")}, -std::chrono::seconds(1)).outcome, "timed out");
  // A request still unanswered at the deadline is abandoned.
  HttpResponse slow =
      HttpResponse::streamed({{R"({"status":"succeeded"})", std::chrono::milliseconds(3000)}}, "application/json");
  // The answer would come after 3 seconds and the budget is 0.3, so ending within 2 shows that the
  // wait did not sit out the request.
  auto abandoned = wait_with({slow}, std::chrono::milliseconds(300));
  EXPECT_EQ(abandoned.outcome, "timed out");
  EXPECT_LT(abandoned.took, std::chrono::seconds(2));
}

// A cloud_task stopped while its record is being asked for drops the request in flight instead of
// waiting for its answer: the session is interrupted and the record asked for once more at once.
TEST(RunRecordWaitTest, ACancelledWaitAbandonsTheRequestInFlight) {
  dovek_testing::HttpServer server;
  // The first answer stays open for six seconds, and the interrupt and the second fetch must be
  // served meanwhile.
  server.thread_per_connection(true);
  dovek_execution_contracts::cancel::CancelToken cancel;
  std::atomic<size_t> asked{0};
  server.on("GET", "/v1/runs/run_r1", [&](const HttpRequest&) {
    // The first fetch cancels the run from inside its own handler, so the stop is certain to
    // arrive while that request is in flight. The second gets a final record at once.
    if (asked++ > 0) return record("succeeded");
    cancel.cancel();
    return HttpResponse::streamed({{R"({"status":"running"})", std::chrono::seconds(6)}}, "application/json");
  });
  server.on("POST", "/v1/sessions/s1/events", [](const HttpRequest&) { return HttpResponse::text(200, "{}"); });
  auto client = dovek_agents_client::client::ManagedAgentsClient::with_root_ca(server.base_url(), std::nullopt);
  ASSERT_TRUE(client);
  dovek_testing::TempDir artifacts;
  dovek_async::Runtime rt{1, 1};
  auto started = Clock::now();
  auto outcome = dovek_async::spawn(rt.executor(), retrieve_and_store(*client, "tok", "s1", "r1", artifacts.path(),
                                                                      RunOutcome::of(RunOutcome::Kind::Ready, "done"),
                                                                      Clock::now() + std::chrono::seconds(60), cancel,
                                                                      rt.blocking_executor()))
                     .wait();
  auto took = Clock::now() - started;
  EXPECT_EQ(outcome.kind, RunOutcome::Kind::Ready) << outcome.message;
  // The text of the outcome passed in is kept and closes the stored message.
  EXPECT_TRUE(outcome.message.ends_with("\n\ndone")) << outcome.message;
  std::vector<std::string> asked_for;
  for (const auto& r : server.requests()) asked_for.push_back(r.method + " " + r.path);
  // The order matters as much as the number: the interrupt is sent between the abandoned fetch and
  // the new one.
  EXPECT_EQ(asked_for,
            (std::vector<std::string>{"GET /v1/runs/run_r1", "POST /v1/sessions/s1/events", "GET /v1/runs/run_r1"}));
  // Less than the six seconds of the first answer, so that answer was not waited for.
  EXPECT_LT(took, std::chrono::seconds(4));
}

}  // namespace
}  // namespace dovek_runtime::cloud_tasks::megaplan::result
