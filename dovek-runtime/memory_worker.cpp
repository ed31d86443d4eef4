#include "dovek-runtime/memory_worker.h"

#include <mutex>

#include "log/log.h"

namespace dovek_runtime::memory_worker {

void MemoryWorker::catch_up() const {
  dovek_log::debug("dovek_runtime::memory_worker", "memory worker not enabled; nothing to catch up");
}

void MemoryWorker::rearm_catch_up() const {
  dovek_log::debug("dovek_runtime::memory_worker", "memory worker not enabled; nothing to catch up");
}

void MemoryWorker::enqueue_session(const std::string&) const {
  dovek_log::debug("dovek_runtime::memory_worker", "memory worker not enabled; session not queued");
}

std::shared_ptr<MemoryWorker> for_process(const MemorySettings&, const dovek_config::paths::Paths&,
                                          const dovek_config::Config&,
                                          std::shared_ptr<const credentials::CredentialProvider>) {
  static std::mutex mu;
  static std::shared_ptr<MemoryWorker> worker;
  std::lock_guard lock(mu);
  if (!worker) worker = std::make_shared<MemoryWorker>();
  return worker;
}

}  // namespace dovek_runtime::memory_worker
