#pragma once

// The steps of a cloud run's life cycle that megaplan, cloud_task and megareview share: the
// remote session as its followers reach it, the run's creation and the session's end.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "agents-client/rest_client.h"
#include "async/fwd.h"
#include "dovek-runtime/cloud_tasks/source_snapshot.h"
#include "execution-contracts/cancel.h"

namespace dovek_runtime::cloud_tasks::remote_run {

// The run's session and what reaches it while it is followed.
struct Remote {
  const dovek_agents_client::client::ManagedAgentsClient& client;
  const std::string& token;
  const std::string& session;
  const dovek_execution_contracts::cancel::CancelToken& cancel;
  std::chrono::steady_clock::time_point deadline;
  dovek_async::Executor pool;
};

// Creates the run, then gives back the uploads of `sources` (when there are any). A stop does not
// cut it short: its answer decides whether a session needs ending. The references must outlive
// the await.
[[nodiscard]] dovek_async::Async<
    std::expected<dovek_agents_client::wire::CreateRunResponse, dovek_agents_client::error::AgentsError>>
create(const dovek_agents_client::client::ManagedAgentsClient& client, const std::string& token,
       const dovek_agents_client::wire::CreateRunRequest& request,
       const std::vector<source_snapshot::PreparedSource>& sources, std::string org_id, std::string run_id,
       dovek_async::Executor pool);

// Interrupts the session when `interrupt` (a run that did not end by itself), then archives it.
[[nodiscard]] dovek_async::Async<void> end(const dovek_agents_client::client::ManagedAgentsClient& client,
                                           const std::string& token, const std::string& session, bool interrupt,
                                           dovek_async::Executor pool);

}  // namespace dovek_runtime::cloud_tasks::remote_run
