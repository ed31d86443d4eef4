#pragma once

// The worker task and its work: the rounds that take the queue, the catch-up pass, one job's
// chunks (cursor, extraction input, model call, parse, commit) with its single retry, and the
// consolidation of a scope. All file work runs on the blocking pool; the task only awaits.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/awaitable.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/memory_worker.h"
#include "dovek-runtime/memory_worker/job_error.h"
#include "memory/scope.h"
#include "memory/store.h"

namespace dovek_memory::runtime {
class MemoryRuntime;
}

namespace dovek_runtime::memory_worker {

// What the worker task owns for its whole life.
struct MemoryWorkerContext {
  dovek_config::Config config;
  dovek_config::paths::Paths paths;
  std::shared_ptr<const credentials::CredentialProvider> credentials;
  // Its learning switch is read before every piece of work.
  std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime;
  std::shared_ptr<const MemoryWorker> worker;
  dovek_async::Executor blocking;

  bool learning() const;
};

// Rounds until the runtime ends: wait, take the queue (and a wanted catch-up), run the jobs.
[[nodiscard]] dovek_async::Async<void> worker_task(std::shared_ptr<const MemoryWorkerContext> context);

// The store of `cwd`: with its project when the folder resolves to one, else global only; it
// finishes a pending deletion before it reads, whatever the runtime's own switch. Blocking.
dovek_memory::store::MemoryStore store_for_job(const MemoryWorkerContext& context, const std::filesystem::path& cwd);

// The signed-in account, none when no credential can be had.
[[nodiscard]] dovek_async::Async<std::optional<std::string>> current_memory_account(const MemoryWorkerContext& context);

// The token of `credential` when it belongs to `owner` (to its own account without one).
[[nodiscard]] std::expected<std::string, MemoryJobError> token_for(credentials::AccessCredential credential,
                                                                   const std::optional<std::string>& owner);

// At most two jobs: the two newest sessions of the last 10 days, of `account` or of no owner,
// that have unread bytes. Blocking.
std::vector<MemoryJob> catch_up_jobs(const MemoryWorkerContext& context, const std::optional<std::string>& account);
// The folders of the two most recently started distinct projects. Blocking.
std::vector<std::filesystem::path> recent_project_cwds(const MemoryWorkerContext& context);

// One job to its end, its failures recorded and logged; a success consolidates its scopes. Takes
// the job off the worker's in-flight count when it ends.
[[nodiscard]] dovek_async::Async<void> process_job(const MemoryWorkerContext& context, MemoryJob job);

// One consolidation of one scope.
[[nodiscard]] dovek_async::Async<std::expected<ConsolidationOutcome, MemoryJobError>> maybe_consolidate(
    const MemoryWorkerContext& context, const dovek_memory::store::MemoryStore& store, dovek_memory::MemoryScope scope,
    std::string model);

}  // namespace dovek_runtime::memory_worker
