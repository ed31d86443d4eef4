#pragma once

// The sources of a cloud run on their way to the service: each captured repository becomes a
// prepared source with a fresh identifier, the person approves the temporary upload, each bundle
// is uploaded as a run input and its receipt checked, and the inputs are released when the run no
// longer needs them (or when an upload fails part way).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents-client/wire.h"
#include "async/fwd.h"
#include "execution-contracts/cancel.h"
#include "velmora-source-snapshot/snapshot.h"

namespace dovek_agents_client::client {
class ManagedAgentsClient;
}
namespace dovek_runtime::cloud_tasks {
class CloudTaskHost;
}

namespace dovek_runtime::cloud_tasks::source_snapshot {

struct PreparedSource {
  velmora_source_snapshot::Snapshot snapshot;   // keeps its bundle until the source goes
  dovek_agents_client::wire::RunSource source;  // the reference the run request carries
  std::string path;                             // where the repository is, for the notice
  std::vector<std::string> untracked;           // the untracked files included, for the notice
  std::string description;                      // what the upload holds, for the notice

  // A fresh random file id from the secure source; an error when it cannot give one.
  [[nodiscard]] static std::expected<PreparedSource, std::string> create(std::string name, std::string path,
                                                                         std::vector<std::string> untracked,
                                                                         std::string description,
                                                                         velmora_source_snapshot::Snapshot snapshot);
};

// The text the person reads before approving the upload.
std::string sharing_notice(const std::vector<PreparedSource>& sources);

// Checks the total size and asks the person through the host; the run's cancellation also ends
// the wait. At once when there is nothing to upload.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> confirm_source_sharing(
    CloudTaskHost& host, std::string kind_name, const std::vector<PreparedSource>& sources,
    dovek_execution_contracts::cancel::CancelToken cancel);

// Uploads every source in order on `blocking` and checks each receipt; the organisation the
// service reports, or the error text. After a failure every input is released once one upload
// had been accepted.
[[nodiscard]] dovek_async::Async<std::expected<std::optional<std::string>, std::string>> upload_sources(
    const dovek_agents_client::client::ManagedAgentsClient& client, std::string token,
    std::optional<std::string> org_id, std::string run_id, const std::vector<PreparedSource>& sources,
    dovek_execution_contracts::cancel::CancelToken cancel, dovek_async::Executor blocking);

// Releases every source; a refusal is logged and the input left to expire. Blocks.
void release_sources(const dovek_agents_client::client::ManagedAgentsClient& client, const std::string& token,
                     const std::string& org_id, const std::string& run_id, const std::vector<PreparedSource>& sources);

}  // namespace dovek_runtime::cloud_tasks::source_snapshot
