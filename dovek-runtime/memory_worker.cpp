#include "dovek-runtime/memory_worker.h"

#include <sys/stat.h>

#include <utility>

#include "async/task.h"
#include "async/waiters.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-runtime/memory_worker/task.h"
#include "fs/entry.h"
#include "memory/runtime.h"

namespace dovek_runtime::memory_worker {

std::string_view memory_model_for(std::string_view foreground_model) {
  return foreground_model == "kimi-k3" ? "deepseek-v4.1-flash-1017" : "chat-model-fast";
}

void coalesce(PendingJobs& jobs, MemoryJob job) {
  auto key = job.transcript_path;
  if (auto it = jobs.find(key); it != jobs.end()) {
    it->second.observed_len = job.observed_len;
    return;
  }
  jobs.emplace(std::move(key), std::move(job));
}

MemoryWorker::MemoryWorker(std::string_view foreground_model)
    : memory_model_(memory_model_for(foreground_model)), waiters_(std::make_shared<dovek_async::Waiters>()) {}

MemoryWorker::~MemoryWorker() = default;

dovek_async::Async<void> MemoryWorker::wait_for_work() const {
  return dovek_async::wait_until(waiters_, [this] {
    std::lock_guard lock(mu_);
    return std::exchange(woken_, false);
  });
}

void MemoryWorker::enqueue_session(const dovek_core::session::ChatSession& session) const {
  if (!session.writer || !session.writer->is_materialized()) return;
  const auto& writer = *session.writer;
  auto st = dovek_fs::file::status(writer.path());
  if (!st) return;
  enqueue(MemoryJob{.session_id = writer.session_id(),
                    .transcript_path = writer.path(),
                    .cwd = writer.cwd(),
                    .model = session.model,
                    .owner_account_id = session.account_id,
                    .observed_len = static_cast<uint64_t>(st->st_size)});
}

// Each change that gives the task work marks the wake-up with it, under the one lock; the
// waiting task is told once the lock is let go.
void MemoryWorker::enqueue(MemoryJob job) const {
  {
    std::lock_guard lock(mu_);
    coalesce(pending_, std::move(job));
    woken_ = true;
  }
  waiters_->notify_all();
}

void MemoryWorker::catch_up() const {
  {
    std::lock_guard lock(mu_);
    if (catch_up_ == CatchUpState::Idle) catch_up_ = CatchUpState::Requested;
    woken_ = true;
  }
  waiters_->notify_all();
}

void MemoryWorker::rearm_catch_up() const {
  {
    std::lock_guard lock(mu_);
    const bool running = catch_up_ == CatchUpState::Running || catch_up_ == CatchUpState::RunningRearmed;
    catch_up_ = running ? CatchUpState::RunningRearmed : CatchUpState::Requested;
    woken_ = true;
  }
  waiters_->notify_all();
}

void MemoryWorker::set_foreground_model(std::string_view model) const {
  std::lock_guard lock(mu_);
  memory_model_ = std::string(memory_model_for(model));
}

std::string MemoryWorker::memory_model() const {
  std::lock_guard lock(mu_);
  return memory_model_;
}

uint64_t MemoryWorker::pending_count() const {
  uint64_t queued = 0;
  {
    std::lock_guard lock(mu_);
    queued = pending_.size();
    if (catch_up_ == CatchUpState::Requested || catch_up_ == CatchUpState::RunningRearmed) ++queued;
  }
  return queued + in_flight_.load();
}

MemoryWorker::Taken MemoryWorker::take_pending() const {
  Taken taken;
  std::lock_guard lock(mu_);
  taken.jobs = std::exchange(pending_, {});
  if (catch_up_ == CatchUpState::Requested) {
    catch_up_ = CatchUpState::Running;
    taken.catch_up = true;
  }
  return taken;
}

void MemoryWorker::finish_catch_up(bool learning_on) const {
  bool again = false;
  {
    std::lock_guard lock(mu_);
    if (catch_up_ == CatchUpState::RunningRearmed) {
      catch_up_ = CatchUpState::Requested;
      woken_ = again = true;
    } else if (catch_up_ == CatchUpState::Running) {
      catch_up_ = learning_on ? CatchUpState::Done : CatchUpState::Idle;
    }
  }
  if (again) waiters_->notify_all();
}

CatchUpState MemoryWorker::catch_up_state() const {
  std::lock_guard lock(mu_);
  return catch_up_;
}

std::shared_ptr<MemoryWorker> spawn(const dovek_async::Executor& executor, const dovek_async::Executor& blocking,
                                    const dovek_config::paths::Paths& paths, const dovek_config::Config& config,
                                    std::shared_ptr<const credentials::CredentialProvider> credentials,
                                    std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime,
                                    std::string_view foreground_model) {
  auto worker = std::make_shared<MemoryWorker>(foreground_model);
  auto context = std::make_shared<MemoryWorkerContext>(MemoryWorkerContext{.config = config,
                                                                           .paths = paths,
                                                                           .credentials = std::move(credentials),
                                                                           .runtime = std::move(runtime),
                                                                           .worker = worker,
                                                                           .blocking = blocking});
  // The task ends with the runtime it runs on, which cancels it; nothing else stops it.
  (void)dovek_async::spawn(executor, worker_task(std::move(context)));
  return worker;
}

ProcessMemory for_process(const dovek_async::Executor& executor, const dovek_async::Executor& blocking,
                          const dovek_memory::runtime::MemoryPolicy& policy, const dovek_config::paths::Paths& paths,
                          const dovek_config::Config& config,
                          std::shared_ptr<const credentials::CredentialProvider> credentials,
                          std::string_view foreground_model) {
  auto runtime = dovek_memory::runtime::MemoryRuntime::for_process(policy, paths);
  // A process whose folder cannot be told still learns from its sessions' own folders.
  if (!runtime) runtime = dovek_memory::runtime::MemoryRuntime::new_with_policy(policy, paths, std::nullopt);
  auto worker = spawn(executor, blocking, paths, config, std::move(credentials), runtime, foreground_model);
  return {.runtime = std::move(runtime), .worker = std::move(worker)};
}

}  // namespace dovek_runtime::memory_worker
