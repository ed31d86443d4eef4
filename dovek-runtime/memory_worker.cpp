/*
 * Carries work from the front ends to the memory worker's loop and tracks how much is outstanding.
 * Changes go through on_owner, which makes them in place or posts them to the owner loop; enqueue
 * and the catch-up calls then publish the queue figure and wake the waiter. The worker task's side
 * is wait_for_work, then take_pending, and finish_catch_up once a taken pass ends. Queue, catch-up
 * state and model name are plain fields kept to that loop, whereas pending_count reads only
 * atomics.
 */
#include "dovek-runtime/memory_worker.h"

#include <sys/stat.h>

#include <atomic>
#include <utility>

#include "async/loop.h"
#include "async/task.h"
#include "async/waiters.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-runtime/memory_worker/task.h"
#include "fs/entry.h"
#include "memory/runtime.h"

namespace dovek_runtime::memory_worker {

// Compares the whole name exactly, so a name with a suffix or other casing gets the fallback
// model.
std::string_view memory_model_for(std::string_view foreground_model) {
  return foreground_model == "kimi-k3" ? "deepseek-v4.1-flash-1017" : "chat-model-fast";
}

// A repeat keeps the first job's model, folder and account and takes over only the length: 900
// followed by 400 leaves 400. The key is copied out first because the job itself is moved into the
// map.
void coalesce(PendingJobs& jobs, MemoryJob job) {
  auto key = job.transcript_path;
  if (auto it = jobs.find(key); it != jobs.end()) {
    it->second.observed_len = job.observed_len;
    return;
  }
  jobs.emplace(std::move(key), std::move(job));
}

// Held by shared_ptr and captured by posted changes and waiters, so both may finish after the
// MemoryWorker itself is gone.
struct MemoryWorker::State {
  // The owner loop's alone.
  std::string memory_model;
  PendingJobs pending;
  CatchUpState catch_up = CatchUpState::Idle;
  // Read from any thread.
  std::atomic<bool> woken{false};
  // The queued jobs and a wanted pass, as of the last change made.
  std::atomic<uint64_t> queued{0};
  // Counted changes posted to the loop and not yet made there.
  std::atomic<uint64_t> in_transit{0};
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();

  // After each change of the queue: what pending_count reads.
  void publish() {
    // A plain Running pass is left out: once taken it is no longer queued, and the task's
    // in-flight count stands for it. Two jobs with a Requested pass give 3, with a Running one 2.
    const bool wanted = catch_up == CatchUpState::Requested || catch_up == CatchUpState::RunningRearmed;
    queued.store(pending.size() + (wanted ? 1 : 0));
  }
  // Marks the wake-up and tells the waiting task, after the change that gives it work.
  void wake() {
    // The flag goes up before the notice: a waiter that rechecks on the notice must find it set,
    // or it would sleep on.
    woken.store(true);
    waiters->notify_all();
  }
};

MemoryWorker::MemoryWorker(std::string_view foreground_model, std::optional<dovek_async::Loop> owner)
    : owner_(owner), state_(std::make_shared<State>()) {
  state_->memory_model = memory_model_for(foreground_model);
}

MemoryWorker::~MemoryWorker() = default;

template <class F>
void MemoryWorker::on_owner(F change, bool counted) const {
  if (!owner_ || owner_->running_here()) {
    change(*state_);
    return;
  }
  // Counted before it is posted and uncounted only once made, so that pending_count never misses
  // work on its way to the loop.
  if (counted) state_->in_transit.fetch_add(1);
  dovek_async::post(*owner_, [state = state_, change = std::move(change), counted]() mutable {
    change(*state);
    if (counted) state->in_transit.fetch_sub(1);
  });
}

dovek_async::Async<void> MemoryWorker::wait_for_work() const {
  // exchange takes the flag down as it is seen, so wake-ups given before one wait merge into a
  // single round; the task must then take everything queued.
  return dovek_async::wait_until(state_->waiters, [state = state_] { return state->woken.exchange(false); });
}

void MemoryWorker::enqueue_session(const dovek_core::session::ChatSession& session) const {
  if (!session.writer || !session.writer->is_materialized()) return;
  const auto& writer = *session.writer;
  // The size is read on the calling thread, so the job covers the transcript as it stood at this
  // call, even if it grows before the change reaches the loop.
  auto st = dovek_fs::file::status(writer.path());
  if (!st) return;
  enqueue(MemoryJob{.session_id = writer.session_id(),
                    .transcript_path = writer.path(),
                    .cwd = writer.cwd(),
                    .model = session.model,
                    .owner_account_id = session.account_id,
                    .observed_len = static_cast<uint64_t>(st->st_size)});
}

void MemoryWorker::enqueue(MemoryJob job) const {
  on_owner(
      [job = std::move(job)](State& s) mutable {
        coalesce(s.pending, std::move(job));
        s.publish();
        s.wake();
      },
      /*counted=*/true);
}

void MemoryWorker::catch_up() const {
  on_owner(
      [](State& s) {
        // From any other state the request changes nothing: Done stays Done, and a running pass is
        // not repeated.
        if (s.catch_up == CatchUpState::Idle) s.catch_up = CatchUpState::Requested;
        s.publish();
        s.wake();
      },
      /*counted=*/true);
}

void MemoryWorker::rearm_catch_up() const {
  on_owner(
      [](State& s) {
        // Done and Idle both go to Requested; re-arming twice during one run still leaves a single
        // extra pass.
        const bool running = s.catch_up == CatchUpState::Running || s.catch_up == CatchUpState::RunningRearmed;
        s.catch_up = running ? CatchUpState::RunningRearmed : CatchUpState::Requested;
        s.publish();
        s.wake();
      },
      /*counted=*/true);
}

void MemoryWorker::set_foreground_model(std::string_view model) const {
  // The name is chosen and copied on the calling thread, so the caller's view need not outlast the
  // post. No wake-up follows, as this adds no work.
  on_owner([name = std::string(memory_model_for(model))](State& s) { s.memory_model = name; }, /*counted=*/false);
}

std::string MemoryWorker::memory_model() const {
  dovek_async::expect_on_owner(owner_, "memory worker: the memory model read off its loop");
  return state_->memory_model;
}

uint64_t MemoryWorker::pending_count() const {
  // In this order: a change is uncounted in transit only after its queue figure is published.
  const uint64_t in_transit = state_->in_transit.load();
  // If transit reads 1 and the change lands before this load, the job is counted twice for a
  // moment; with the loads swapped it could be counted nowhere.
  const uint64_t queued = state_->queued.load();
  return in_transit + queued + in_flight_.load();
}

MemoryWorker::Taken MemoryWorker::take_pending() const {
  dovek_async::expect_on_owner(owner_, "memory worker: the queue taken off its loop");
  auto& s = *state_;
  Taken taken;
  taken.jobs = std::exchange(s.pending, {});
  // RunningRearmed is not taken here: the second pass waits until finish_catch_up turns it into
  // Requested.
  if (s.catch_up == CatchUpState::Requested) {
    s.catch_up = CatchUpState::Running;
    taken.catch_up = true;
  }
  s.publish();
  return taken;
}

void MemoryWorker::finish_catch_up(bool learning_on) const {
  dovek_async::expect_on_owner(owner_, "memory worker: a catch-up finished off its loop");
  auto& s = *state_;
  // A re-arm outranks learning_on: the further pass is requested either way, and the wake-up makes
  // the task look at the queue again.
  if (s.catch_up == CatchUpState::RunningRearmed) {
    s.catch_up = CatchUpState::Requested;
    s.publish();
    s.wake();
  } else if (s.catch_up == CatchUpState::Running) {
    // After Idle a later catch_up can start a pass; after Done only a re-arm can. None of these
    // states adds to the queue figure, so nothing is published.
    s.catch_up = learning_on ? CatchUpState::Done : CatchUpState::Idle;
  }
}

CatchUpState MemoryWorker::catch_up_state() const {
  dovek_async::expect_on_owner(owner_, "memory worker: the catch-up state read off its loop");
  return state_->catch_up;
}

std::shared_ptr<MemoryWorker> spawn(const dovek_async::Executor& executor, const dovek_async::Executor& blocking,
                                    const dovek_config::paths::Paths& paths, const dovek_config::Config& config,
                                    std::shared_ptr<const credentials::CredentialProvider> credentials,
                                    std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime,
                                    std::string_view foreground_model) {
  // The task and its queue share one loop.
  auto owner = dovek_async::runtime_loop(executor);
  auto worker = std::make_shared<MemoryWorker>(foreground_model, owner);
  auto context = std::make_shared<MemoryWorkerContext>(MemoryWorkerContext{.config = config,
                                                                           .paths = paths,
                                                                           .credentials = std::move(credentials),
                                                                           .runtime = std::move(runtime),
                                                                           .worker = worker,
                                                                           .blocking = blocking});
  // The task ends with the runtime it runs on, which cancels it; nothing else stops it.
  (void)dovek_async::spawn(owner ? owner->executor() : executor, worker_task(std::move(context)));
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
  // runtime is copied into the call and moved only afterwards, so the worker's task and the caller
  // share one.
  auto worker = spawn(executor, blocking, paths, config, std::move(credentials), runtime, foreground_model);
  return {.runtime = std::move(runtime), .worker = std::move(worker)};
}

}  // namespace dovek_runtime::memory_worker
