#pragma once

// The process's long-term memory worker. Learning (extraction and consolidation) is not built in
// this program yet: the worker exists, answers that it is not enabled, and every request to it
// does nothing.

#include <cstddef>
#include <memory>
#include <string>

namespace dovek_config {
struct Config;
}
namespace dovek_config::paths {
class Paths;
}
namespace dovek_runtime::credentials {
class CredentialProvider;
}

namespace dovek_runtime::memory_worker {

// From the configuration's `[memory]` table and `--no-memory`.
struct MemorySettings {
  bool allowed = true;
  bool use = true;
  bool generate = true;
};

class MemoryWorker {
 public:
  bool enabled() const { return false; }
  // The sessions waiting to be learned from: none, as no request is kept.
  size_t pending_count() const { return 0; }
  // Asks the worker to process saved sessions it has not processed yet; returns at once.
  void catch_up() const;
  // Learning was switched on again: the sessions it missed are to be caught up on.
  void rearm_catch_up() const;
  // A session's finished turn is to be learned from; repeated requests for one session coalesce.
  void enqueue_session(const std::string& session_id) const;
};

// The process-wide worker, created on first use; later calls return the same one.
std::shared_ptr<MemoryWorker> for_process(const MemorySettings& settings, const dovek_config::paths::Paths& paths,
                                          const dovek_config::Config& config,
                                          std::shared_ptr<const credentials::CredentialProvider> credentials);

}  // namespace dovek_runtime::memory_worker
