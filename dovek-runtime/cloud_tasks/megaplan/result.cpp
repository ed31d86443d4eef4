/*
 * Polls the service for one run's record until its status is final, the deadline passes or a
 * request fails. Each round races a request on the blocking executor against a timer set to the
 * deadline. The two share a stop source, through which the timer makes the request give up.
 */
#include "dovek-runtime/cloud_tasks/megaplan/result.h"

#include <stop_token>

#include "agents-client/rest_client.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-runtime/cloud_tasks/agents_error.h"

namespace dovek_runtime::cloud_tasks::megaplan::result {

using dovek_agents_client::client::ManagedAgentsClient;
using dovek_agents_client::error::AgentsError;
using dovek_agents_client::wire::RunRecord;

// A status not listed here, including an unknown one, keeps the wait going until the deadline.
bool is_terminal(std::string_view status) {
  return status == "failed" || status == "needs_attention" || status == "succeeded" || status == "cancelled";
}

namespace {

using Fetched = std::expected<RunRecord, AgentsError>;

// The timer stops the request before it completes, so that the race does not wait for the
// request's own limit to pass; so does an abandoned wait (the caller's cancellation won), which
// ends the timer early.
dovek_async::Async<void> stop_at(dovek_async::SteadyClock::time_point deadline, std::stop_source& stop) {
  struct StopOnExit {
    std::stop_source& stop;
    ~StopOnExit() { stop.request_stop(); }
  } on_exit{stop};
  co_await dovek_async::sleep_until(deadline);
}

}  // namespace

dovek_async::Async<WaitOutcome> wait_for_run(const ManagedAgentsClient& client, std::string token, std::string run_id,
                                             std::string label, std::chrono::steady_clock::time_point deadline,
                                             dovek_async::Executor blocking) {
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) co_return TimedOut{};
    // Made anew for each round: the timer requests a stop whenever it exits, and a stop source
    // cannot be reset.
    std::stop_source stop;
    std::optional<Fetched> fetched;
    auto fetch = dovek_async::run_blocking(blocking, [&client, &token, &run_id, token_stop = stop.get_token()] {
      return client.get_run(token, run_id, token_stop);
    });
    // The index tells which side finished first: 0 is the request, whose answer is then in
    // fetched, and 1 is the timer.
    size_t first =
        co_await dovek_async::first_of(dovek_async::into(std::move(fetch), fetched), stop_at(deadline, stop));
    if (first == 1 || !fetched) co_return TimedOut{};
    if (!*fetched)
      co_return Failed{"Cloud result " + label +
                       " could not be retrieved: " + engine_error(fetched->error()).to_string()};
    if (is_terminal((*fetched)->status)) co_return Ended{std::move(**fetched)};
    // The pause is not cut short by the deadline, so a timeout can be reported up to about a
    // second late.
    co_await dovek_async::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace dovek_runtime::cloud_tasks::megaplan::result
