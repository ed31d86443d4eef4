#pragma once

// The coordinator of one root session's children: its state and the operations its task applies
// to it, one command or task event at a time. No lock guards any of it: only the coordinator's
// task touches it, and everything that takes time runs in a task that reports back by event.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "async/lock.h"
#include "async/task.h"
#include "dovek-runtime/subagents/coordinator/envelope.h"

namespace dovek_runtime::subagents::coordinator {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kLogTarget = "dovek_runtime::subagents::coordinator";

// The active-child permits: one per child that is preparing, being created or running.
class Permit {
 public:
  Permit() = default;
  // A permit of `pool` if one is free now; never waits.
  static std::optional<Permit> try_take(const std::shared_ptr<size_t>& pool);
  Permit(Permit&& o) noexcept : pool_(std::move(o.pool_)) {}
  Permit& operator=(Permit&& o) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }
  void release();

 private:
  explicit Permit(std::shared_ptr<size_t> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<size_t> pool_;
};

// A child's worker, shared by its record and its turn task; the turn holds the lock throughout.
struct SharedWorker {
  dovek_async::Mutex lock;
  std::unique_ptr<AgentWorker> worker;
};
using WorkerPtr = std::shared_ptr<SharedWorker>;

// A caller waiting for a child to settle (an interrupt).
using Waiter = SnapshotReply;

// What a preparing child does once prepared.
struct PendingSpawn {
  std::string task_name;
  SpawnAgentArgs request;
  Clock::time_point accepted;
  CancelToken cancel;
  SnapshotReply reply;
};
struct PendingFollowup {
  std::string message;
  CancelToken cancel;
  SnapshotReply reply;
};
using PendingOp = std::variant<PendingSpawn, PendingFollowup>;

// What a child that a follow-up prepares again had before.
struct Prior {
  AgentState state = AgentState::Interrupted;
  WorkerPtr worker;
};

struct Preparing {
  std::vector<Waiter> waiters;
  std::optional<PendingOp> pending;
  std::optional<Prior> prior;
  CancelToken cancel;
  Permit permit;
  std::optional<dovek_async::TaskHandle<void>> task;
  uint64_t phase = 0;
};
struct Creating {
  SnapshotReply reply;
  std::vector<Waiter> waiters;
  CancelToken cancel;
  CancelToken operation_cancel;
  Permit permit;
  std::optional<dovek_async::TaskHandle<void>> task;
  uint64_t phase = 0;
};
struct Running {
  std::vector<Waiter> waiters;
  WorkerPtr worker;
  CancelToken cancel;
  Permit permit;
  std::optional<dovek_async::TaskHandle<void>> task;
  uint64_t phase = 0;
};
struct Terminal {
  WorkerPtr worker;
  AgentState state = AgentState::Completed;
};
using ChildState = std::variant<Preparing, Creating, Running, Terminal>;

struct ChildRecord {
  std::string agent_id;
  std::string task_name;
  std::filesystem::path workdir;
  std::string model;
  SpawnAgentArgs request;
  std::deque<AgentMessage> mailbox;
  std::optional<std::string> result;
  ChildState state;
  Clock::time_point spawned_at;
  uint64_t sequence = 0;

  bool is_terminal() const { return std::holds_alternative<Terminal>(state); }
  // Whether a turn runs and an interrupt waits for it to end.
  bool is_being_interrupted() const;
  AgentState agent_state() const;
  // The worker it keeps: a finished child's, a running child's, or the one a preparing child had.
  WorkerPtr kept_worker() const;
  // Moves to Terminal with `s`, keeping the worker; the task of the step left goes to `orphans`
  // (it is not aborted). Returns the creation reply (only when leaving Creating) and the waiters.
  std::pair<SnapshotReply, std::vector<Waiter>> transition_terminal(
      AgentState s, std::vector<dovek_async::TaskHandle<void>>& orphans);
  // On a finished child the reply is dropped, so its receiver sees the channel closed.
  void add_waiter(Waiter w);
  void begin_turn(WorkerPtr worker, Permit permit, uint64_t phase);
};

struct Quarantine {
  std::string reason;
  std::array<uint8_t, 32> identity{};
};

struct DrainShutdown {
  ShutdownReply reply;
};
struct DrainSuspend {
  RootReply reply;
};
struct DrainReset {
  RootContext context;
  bool claim = false;
  SyncReply reply;
};
using Drain = std::variant<DrainShutdown, DrainSuspend, DrainReset>;

class Coordinator {
 public:
  using NewAgentId = std::function<std::expected<AgentId, std::string>()>;

  Coordinator(dovek_async::Executor executor, std::shared_ptr<CoordinatorLink::Shared> channel, RootContext context,
              std::shared_ptr<AgentWorkerFactory> factory, CoordinatorCallbacks callbacks, NewAgentId new_agent_id);

  // The task's loop: every command and event until a shutdown has been answered.
  dovek_async::Async<void> run();

  // State and bookkeeping.
  void bump_revision();
  void evict_inactive();
  std::optional<AgentSnapshot> snapshot(const std::string& id) const;
  void announce(const std::string& id);
  void orphan(std::optional<dovek_async::TaskHandle<void>>& task);
  std::optional<Permit> take_permit() { return Permit::try_take(permits_); }
  bool any_permit_held() const { return *permits_ != kMaxActiveChildren; }
  uint64_t next_phase() { return ++phase_counter_; }

  // Creation.
  void spawn(SpawnCmd cmd);
  void start_preparation(const std::string& id, SpawnAgentArgs request, PendingOp kind, Permit permit);
  void fail_preparation(const std::string& id, PendingOp pending, std::optional<Prior> prior,
                        std::vector<Waiter> waiters, const std::string& text);
  void activate_prepared(const std::string& id, std::filesystem::path workdir, PendingOp pending, Permit permit);
  void accept_worker(const std::string& id, std::unique_ptr<AgentWorker> worker);
  void finish_creation(const std::string& id, AgentState state, const std::string& text);

  // Turns, follow-ups and interrupts.
  void spawn_turn(const std::string& id, WorkerPtr worker, TurnInput input);
  std::optional<std::vector<Waiter>> complete_turn_record(const std::string& id, std::optional<std::string> text,
                                                          AgentState state);
  void reply_snapshot(const std::string& id, std::vector<Waiter> waiters);
  // False when no turn could start; the message then stays with the caller.
  bool start_queued_turn(const std::string& id, AgentMessage& message);
  void followup_task(FollowupTaskCmd cmd);
  void start_followup(const std::string& id, std::string message, CancelToken cancel, SnapshotReply reply);
  void interrupt(InterruptCmd cmd);

  // Snapshots, messages and waiting.
  [[nodiscard]] std::expected<std::string, std::string> resolve_target(std::string_view target) const;
  [[nodiscard]] std::expected<std::vector<AgentSnapshot>, std::string> snapshots(
      const std::optional<std::vector<std::string>>& targets) const;
  [[nodiscard]] std::expected<void, std::string> check_caller(const std::optional<AgentId>& caller) const;
  void send_message(SendMessageCmd cmd);
  [[nodiscard]] std::expected<AgentMessage, std::string> deliver_message(const std::optional<AgentId>& caller,
                                                                         const std::optional<std::string>& receiver,
                                                                         std::string text);
  void deliver_wait_state(WaitCmd cmd);
  void complete_root_sync(bool claim, SyncReply reply);
  [[nodiscard]] std::expected<void, root_sync::RootSyncError> finish_root_messages(
      const std::vector<uint64_t>& sequences, bool requeue);
  void return_messages(ReturnMessagesCmd cmd);

  // Drains, suspension, reset and shutdown.
  void reject_during_drain(Envelope& env);
  void reject_quarantined(Envelope& env, const std::string& text);
  void install_context(RootContext context);
  dovek_async::Async<void> sync_root(SyncRootCmd cmd);
  dovek_async::Async<void> begin_drain(Drain drain);
  dovek_async::Async<void> finish_drain();
  void finish_reset(DrainReset drain, std::expected<void, std::string> outcome);
  void finish_suspend(DrainSuspend drain, std::expected<void, std::string> outcome);
  void finish_shutdown(ShutdownReply reply, std::expected<void, std::string> outcome);

  // The tasks' events.
  dovek_async::Async<void> on_prepared(PreparedEvent ev);
  dovek_async::Async<void> on_created(CreatedEvent ev);
  dovek_async::Async<void> on_turn_finished(TurnFinishedEvent ev);
  dovek_async::Async<void> on_drain_timed_out(DrainTimedOutEvent ev);
  // Locks the worker and awaits its clean-up, within the clean-up limit; false when it did not
  // finish in time.
  dovek_async::Async<bool> clean_up_worker(WorkerPtr worker);

  // Ends the coordinator's other tasks once it has stopped.
  void abort_tasks();

 private:
  dovek_async::Async<void> handle(Envelope env);
  dovek_async::Async<void> handle_command(Envelope env);

 public:
  dovek_async::Executor executor_;
  std::shared_ptr<CoordinatorLink::Shared> channel_;
  RootContext root_context_;
  std::shared_ptr<AgentWorkerFactory> worker_factory_;
  CoordinatorCallbacks callbacks_;
  NewAgentId new_agent_id_;
  std::shared_ptr<size_t> permits_;
  std::deque<std::string> activation_order_;
  std::deque<AgentMessage> pending_root_messages_;
  std::deque<AgentMessage> delivering_root_messages_;
  std::map<std::string, ChildRecord> children_;
  uint64_t next_task_number_ = 1;
  uint64_t next_message_sequence_ = 1;
  uint64_t phase_counter_ = 0;
  std::optional<Drain> drain_;
  uint64_t drain_generation_ = 0;
  std::optional<dovek_async::TaskHandle<void>> drain_timer_;
  std::optional<ShutdownReply> pending_shutdown_;
  std::optional<Quarantine> quarantine_;
  bool suspended_ = false;
  bool shut_down_ = false;
  // Tasks whose step the coordinator has left: not aborted while it runs, ended when it stops.
  std::vector<dovek_async::TaskHandle<void>> orphans_;
};

// The refusal of a message text ("agent message must not be blank" and the like), if any.
std::optional<std::string> check_message(std::string_view message);

// The coordinator's tasks; each reports its end as one event on `channel`.
dovek_async::Async<void> preparation_task(std::shared_ptr<AgentWorkerFactory> factory, RootContext context,
                                          SpawnAgentArgs request, std::string id, uint64_t phase, CancelToken child,
                                          CancelToken caller, std::shared_ptr<CoordinatorLink::Shared> channel);
dovek_async::Async<void> creation_task(std::shared_ptr<AgentWorkerFactory> factory, ChildSpec spec, uint64_t phase,
                                       CancelToken creation, CancelToken caller,
                                       std::shared_ptr<CoordinatorLink::Shared> channel);
dovek_async::Async<void> turn_task(std::string id, uint64_t phase, WorkerPtr worker, TurnInput input,
                                   CancelToken cancel, std::shared_ptr<CoordinatorLink::Shared> channel);
dovek_async::Async<void> drain_timer(uint64_t generation, std::shared_ptr<CoordinatorLink::Shared> channel);

}  // namespace dovek_runtime::subagents::coordinator
