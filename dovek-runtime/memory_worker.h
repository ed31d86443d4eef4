#pragma once

// The process's long-term memory worker: one background task that learns from finished session
// transcripts. Front ends hand it finished turns and ask it once to catch up on recent sessions it
// never read; it keeps at most one job per transcript and runs the jobs one at a time. Everything
// it learned lives in the memory store's session cursors and notes, so the worker itself keeps
// nothing that a later catch-up could not rebuild.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "async/loop.h"

namespace dovek_config {
struct Config;
}
namespace dovek_config::paths {
class Paths;
}
namespace dovek_core::session {
class ChatSession;
}
namespace dovek_memory::runtime {
class MemoryRuntime;
struct MemoryPolicy;
}  // namespace dovek_memory::runtime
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

// The memory model for the model the user works with.
std::string_view memory_model_for(std::string_view foreground_model);

enum class CatchUpState : uint8_t {
  Idle,            // none wanted, or the last pass was taken with learning off
  Requested,       // wanted and not yet taken by the worker task
  Running,         // taken by the worker task
  RunningRearmed,  // running, and another pass was asked for meanwhile
  Done,            // a pass completed with learning on: only a re-arm starts another
};

struct MemoryJob {
  std::string session_id;
  std::filesystem::path transcript_path;
  std::filesystem::path cwd;
  std::string model;
  std::optional<std::string> owner_account_id;
  // The transcript's length when the job was made: processing never reads past it.
  uint64_t observed_len = 0;
  friend bool operator==(const MemoryJob&, const MemoryJob&) = default;
};

// Keyed by transcript path, compared component by component: oldest session first within one
// sessions folder, as file names begin with the start time.
using PendingJobs = std::map<std::filesystem::path, MemoryJob>;

// Keeps one job per transcript: a later job of the same transcript only moves the kept job's
// `observed_len` (to the later value, whether larger or not).
void coalesce(PendingJobs& jobs, MemoryJob job);

// The queue, the catch-up state and the memory model live on the worker task's loop: the front
// ends (each of the daemon's sessions on its own loop) post their changes there and never wait
// for the worker. What any thread may read (the pending count, the wake-up) is published as
// atomics.
class MemoryWorker {
 public:
  // `owner` is the loop the worker task runs on; none: every change is made in place (a worker
  // made off every loop, used from one thread at a time).
  explicit MemoryWorker(std::string_view foreground_model, std::optional<dovek_async::Loop> owner = std::nullopt);
  MemoryWorker(const MemoryWorker&) = delete;
  MemoryWorker& operator=(const MemoryWorker&) = delete;
  ~MemoryWorker();

  // The session whose turn just finished: queued when it has an open transcript file. One stat,
  // no read; nothing is reported.
  void enqueue_session(const dovek_core::session::ChatSession& session) const;
  // Queues a job made elsewhere (a front end that holds the session's facts itself).
  void enqueue(MemoryJob job) const;
  // A catch-up pass is wanted, unless one was wanted, runs or already completed.
  void catch_up() const;
  // Learning was switched on again: one more pass, after the running one if one runs.
  void rearm_catch_up() const;
  void set_foreground_model(std::string_view model) const;
  // Queued jobs, a wanted pass, and the jobs (and pass) the task is working on; from any thread.
  // A change given and not yet made on the loop counts too.
  uint64_t pending_count() const;

  // For the worker task alone, on its loop.
  std::string memory_model() const;
  struct Taken {
    PendingJobs jobs;
    bool catch_up = false;
  };
  Taken take_pending() const;
  void finish_catch_up(bool learning_on) const;
  CatchUpState catch_up_state() const;
  void add_in_flight(uint64_t n) const { in_flight_.fetch_add(n); }
  void finish_in_flight() const { in_flight_.fetch_sub(1); }
  // Completes at the next wake-up; one given while nobody waited completes it at once, and
  // several before a wait are one.
  [[nodiscard]] dovek_async::Async<void> wait_for_work() const;

 private:
  struct State;
  // Runs `change` on the owner loop: in place there or without one, else posted. A `counted`
  // change may add work, and counts as pending until it is made.
  template <class F>
  void on_owner(F change, bool counted) const;

  std::optional<dovek_async::Loop> owner_;
  std::shared_ptr<State> state_;
  mutable std::atomic<uint64_t> in_flight_{0};
};

// Starts the worker task on the loop of `executor` (one of its runtime's loops for its blocking
// pool), file work on `blocking`; the task lives as long as the runtime it runs on.
[[nodiscard]] std::shared_ptr<MemoryWorker> spawn(const dovek_async::Executor& executor,
                                                  const dovek_async::Executor& blocking,
                                                  const dovek_config::paths::Paths& paths,
                                                  const dovek_config::Config& config,
                                                  std::shared_ptr<const credentials::CredentialProvider> credentials,
                                                  std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime,
                                                  std::string_view foreground_model);

struct ProcessMemory {
  std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime;
  std::shared_ptr<MemoryWorker> worker;
};

// The process's memory runtime of its working folder, and a worker over it. No catch-up is asked:
// callers do that.
[[nodiscard]] ProcessMemory for_process(const dovek_async::Executor& executor, const dovek_async::Executor& blocking,
                                        const dovek_memory::runtime::MemoryPolicy& policy,
                                        const dovek_config::paths::Paths& paths, const dovek_config::Config& config,
                                        std::shared_ptr<const credentials::CredentialProvider> credentials,
                                        std::string_view foreground_model);

}  // namespace dovek_runtime::memory_worker
