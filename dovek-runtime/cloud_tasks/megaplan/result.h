#pragma once

// Waiting for a finished cloud run's record: the service is asked once a second until the run
// has ended, within the deadline the caller fixed for the whole run.

#include <chrono>
#include <string>
#include <variant>

#include "agents-client/wire.h"
#include "async/fwd.h"

namespace dovek_agents_client::client {
class ManagedAgentsClient;
}

namespace dovek_runtime::cloud_tasks::megaplan::result {

struct Ended {
  dovek_agents_client::wire::RunRecord record;
};
struct Failed {
  std::string text;  // "Cloud result {label} could not be retrieved: {error}"
};
struct TimedOut {};
using WaitOutcome = std::variant<Ended, Failed, TimedOut>;

// Whether a run record's status ends the run; letter case counts.
bool is_terminal(std::string_view status);

// `blocking` runs the requests. One failed request ends the wait; there is no retry.
[[nodiscard]] dovek_async::Async<WaitOutcome> wait_for_run(
    const dovek_agents_client::client::ManagedAgentsClient& client, std::string token, std::string run_id,
    std::string label, std::chrono::steady_clock::time_point deadline, dovek_async::Executor blocking);

}  // namespace dovek_runtime::cloud_tasks::megaplan::result
