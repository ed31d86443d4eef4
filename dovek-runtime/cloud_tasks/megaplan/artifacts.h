#pragma once

// A finished cloud_task's results: its run record is retrieved and each repository's patch stored
// under the session's artifacts directory with a manifest; nothing is applied to the checkout.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "agents-client/wire.h"
#include "async/fwd.h"
#include "dovek-runtime/cloud_tasks/megaplan/run.h"
#include "execution-contracts/cancel.h"

namespace dovek_agents_client::client {
class ManagedAgentsClient;
}

namespace dovek_runtime::cloud_tasks::megaplan::result {

// One entry of "manifest.json".
struct ManifestEntry {
  std::string name;
  std::string base_commit;
  std::string base_tree;
  std::string patch;  // the file name "{i}.patch"
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

// Writes `bytes` at `path` once: an existing file counts only when it holds the same bytes.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> write_artifact(std::filesystem::path path,
                                                                                  std::string bytes,
                                                                                  dovek_async::Executor blocking);

// Stores the record's patches in `root`/{run_id} and makes the outcome that tells the model
// where they are.
[[nodiscard]] dovek_async::Async<RunOutcome> save_artifacts(std::filesystem::path root, std::string run_id,
                                                            dovek_agents_client::wire::RunRecord record,
                                                            RunOutcome outcome, dovek_async::Executor blocking);

// The record of the run, retrieved after its events ended (a lost, timed-out or cancelled run is
// interrupted first and given 240 more seconds), and stored.
[[nodiscard]] dovek_async::Async<RunOutcome> retrieve_and_store(
    const dovek_agents_client::client::ManagedAgentsClient& client, std::string token, std::string session_id,
    std::string run_id, std::filesystem::path root, RunOutcome outcome, std::chrono::steady_clock::time_point deadline,
    dovek_execution_contracts::cancel::CancelToken cancel, dovek_async::Executor blocking);

}  // namespace dovek_runtime::cloud_tasks::megaplan::result

DOVEK_DECLARE_CODEC(dovek_runtime::cloud_tasks::megaplan::result::ManifestEntry);
