#pragma once

// Child agents of a root session: what a root hands its children, the workers that run their
// turns and the factory that makes them, and the handle through which the agent runtimes reach
// the coordinator that owns all children of one root. The coordinator is one task (an actor)
// fed by a bounded channel of commands; everything here is a small value or an interface, so
// that the facade and the workers compile without the coordinator's insides.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/fwd.h"
#include "dovek-tools/service/agents.h"
#include "dovek-tools/service/agents/args.h"
#include "execution-contracts/cancel.h"
#include "session-store/agent_message.h"

namespace dovek_runtime::subagents {

namespace root_sync {
class RootSyncError;
}

using AgentId = dovek_session_store::agent_message::AgentId;
using AgentMessage = dovek_session_store::agent_message::AgentMessage;
using AgentSnapshot = dovek_tools::agents::AgentSnapshot;
using AgentState = dovek_tools::agents::AgentState;
using AgentWaitResult = dovek_tools::agents::AgentWaitResult;
using SpawnAgentArgs = dovek_tools::agents::tools::SpawnAgentArgs;
using CancelToken = dovek_execution_contracts::cancel::CancelToken;

inline constexpr size_t kMaxActiveChildren = 3;
inline constexpr size_t kMaxFinishedChildren = 32;
inline constexpr size_t kMaxQueuedMessages = 32;
inline constexpr size_t kCommandCapacity = 64;
inline constexpr size_t kMaxTaskNameBytes = dovek_tools::agents::kMaxTaskNameBytes;
inline constexpr size_t kMaxResultBytes = 32768;
// How long a drain waits for cancelled children before it ends them itself.
inline constexpr std::chrono::seconds kDrainTimeout{5};
// How long a worker gets to clean up after a turn (and when a drain ends it).
inline constexpr std::chrono::seconds kWorkerCleanupLimit{1};
// How long a wait that reached its deadline waits for fresh snapshots.
inline constexpr std::chrono::milliseconds kWaitRefreshLimit{100};

// The identity and settings a root session hands to each of its children.
struct RootContext {
  std::string session_id;
  std::string account_id;
  std::string model_provider;
  std::string model;
  // The root session's workspace: new children start there, snapshots show paths relative to it.
  std::filesystem::path workspace;
  // The digest of the root's current access token; a quarantine is bound to it.
  std::array<uint8_t, 32> credential_identity{};
  bool persist_transcripts = true;
  bool plan_mode = false;
  uint8_t speed = 0;
  uint8_t reasoning_effort = 255;  // 255: none set
  friend bool operator==(const RootContext&, const RootContext&) = default;
};

// What one child turn starts with: a task (the spawn's or a follow-up's message), or a message
// that reached the child while it was busy.
struct TurnInput {
  struct Task {
    std::string message;
    friend bool operator==(const Task&, const Task&) = default;
  };
  std::variant<Task, AgentMessage> value;

  static TurnInput task(std::string message) { return {Task{std::move(message)}}; }
  static TurnInput message(AgentMessage m) { return {std::move(m)}; }
  friend bool operator==(const TurnInput&, const TurnInput&) = default;
};

// How a child turn ended, as its worker tells it: finished with the state that ended it and the
// final text, if any; or failed with a text for people.
struct TurnOutcome {
  struct Finished {
    AgentState state = AgentState::Completed;
    std::optional<std::string> final_text;
  };
  struct Failed {
    std::string error;
  };
  std::variant<Finished, Failed> value;

  static TurnOutcome finished(AgentState state, std::optional<std::string> final_text) {
    return {Finished{state, std::move(final_text)}};
  }
  static TurnOutcome failed(std::string error) { return {Failed{std::move(error)}}; }
};

// One child's worker. The coordinator runs one turn at a time on it and cleans it up after each
// turn (and when it ends the child); an exception out of either is taken as a crash of the
// worker ("agent worker panicked"). Both must end soon once `cancel` fires or the caller's
// coroutine is cancelled.
class AgentWorker {
 public:
  virtual ~AgentWorker() = default;
  [[nodiscard]] virtual dovek_async::Async<TurnOutcome> run_turn(TurnInput input, CancelToken cancel) = 0;
  // Stops what the child left running (its background shell processes).
  [[nodiscard]] virtual dovek_async::Async<void> shutdown() = 0;
};

class CoordinatorLink;
struct ChildSpec;

// Makes the workers of one root's children; shared by all of them and by the drains. An
// exception out of an operation is taken as a crash of the factory ("agent worker factory
// panicked").
class AgentWorkerFactory {
 public:
  virtual ~AgentWorkerFactory() = default;
  // The child's working directory, by the rule of `resolve_child_workdir`, or a text for people.
  [[nodiscard]] virtual dovek_async::Async<std::expected<std::filesystem::path, std::string>> canonical_workdir(
      RootContext context, SpawnAgentArgs request) = 0;
  [[nodiscard]] virtual dovek_async::Async<std::expected<std::unique_ptr<AgentWorker>, std::string>> create(
      ChildSpec spec) = 0;
  // Ends every drain of the coordinator: waits until the children's pending credential refresh
  // state is saved. A failure quarantines the coordinator (or fails its shutdown).
  [[nodiscard]] virtual dovek_async::Async<std::expected<void, std::string>> shutdown() = 0;
};

// What a wait is answered with: the targets' snapshots and the caller's queued messages.
struct WaitState {
  std::vector<AgentSnapshot> snapshots;
  std::vector<AgentMessage> messages;
};

// The coordinator's command channel and change counter as one agent sees them: the root (no
// caller) or one child (the caller of everything it sends). Copies share the channel. Every
// operation sends one command and waits for its answer; once the coordinator has ended they fail
// with "local agent runtime is shut down", and a command it dropped unanswered with "local agent
// runtime stopped before replying". The tool operations' tokens travel inside the commands, so
// the coordinator sees a cancellation too, and end the wait for the answer with "agent operation
// cancelled" (the coordinator may still carry the command out).
class CoordinatorLink {
 public:
  struct Shared;
  CoordinatorLink(std::shared_ptr<Shared> shared, std::optional<AgentId> caller);

  // The child this link acts for; none for the root.
  const std::optional<AgentId>& caller() const { return caller_; }
  // The same channel acting for `child`.
  CoordinatorLink for_child(AgentId child) const { return CoordinatorLink(shared_, std::move(child)); }
  // The coordinator's change counter now: raised after every visible change.
  uint64_t revision() const;

  // The agent tools' operations. `spawn`, `followup_task` and `interrupt` are the root's; a
  // child's runtime refuses them before anything is sent.
  [[nodiscard]] dovek_async::Async<std::expected<AgentSnapshot, std::string>> spawn(SpawnAgentArgs request,
                                                                                    CancelToken cancel) const;
  [[nodiscard]] dovek_async::Async<std::expected<AgentMessage, std::string>> send_message(std::string target,
                                                                                          std::string message,
                                                                                          CancelToken cancel) const;
  [[nodiscard]] dovek_async::Async<std::expected<AgentSnapshot, std::string>> followup_task(std::string target,
                                                                                            std::string message,
                                                                                            CancelToken cancel) const;
  // Blocks until a target has finished, failed or been interrupted, a message for the caller
  // has arrived or `timeout` has passed; "wait_agent cancelled" when `cancel` fires first, and
  // messages already handed to the wait then go back to the front of their queue.
  [[nodiscard]] dovek_async::Async<std::expected<AgentWaitResult, std::string>> wait(std::vector<std::string> targets,
                                                                                     std::chrono::milliseconds timeout,
                                                                                     CancelToken cancel) const;
  [[nodiscard]] dovek_async::Async<std::expected<AgentSnapshot, std::string>> interrupt(std::string target,
                                                                                        CancelToken cancel) const;
  // The snapshots of the given targets in order, or of every child (in activation order).
  [[nodiscard]] dovek_async::Async<std::expected<std::vector<AgentSnapshot>, std::string>> list(
      std::optional<std::vector<std::string>> targets = std::nullopt) const;
  // One `Wait` command: the state a wait checks, the caller's messages taken with it.
  [[nodiscard]] dovek_async::Async<std::expected<WaitState, std::string>> wait_state(
      std::vector<std::string> targets) const;

  // The root session's side. `sync_root` hands the coordinator the root's current context (a
  // different root session, or plan mode switched on, resets it) and, with `claim`, takes the
  // messages waiting for the root; `finish_root_messages` settles them (`requeue`: put them back).
  [[nodiscard]] dovek_async::Async<std::expected<std::vector<AgentMessage>, root_sync::RootSyncError>> sync_root(
      RootContext context, bool claim) const;
  [[nodiscard]] dovek_async::Async<std::expected<void, root_sync::RootSyncError>> finish_root_messages(
      std::vector<uint64_t> sequences, bool requeue) const;
  // Ends every child and refuses new work until a context is installed (account logout).
  [[nodiscard]] dovek_async::Async<std::expected<void, root_sync::RootSyncError>> suspend() const;
  // Ends every child and the coordinator.
  [[nodiscard]] dovek_async::Async<std::expected<void, std::string>> shutdown() const;
  // Completes once the coordinator's task has ended, however it ended.
  [[nodiscard]] dovek_async::Async<void> join() const;

  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
  std::optional<AgentId> caller_;
};

// What the factory gets to make one child's worker: the child, the root's context, the spawn
// request as last used (its `task_name` the child's and its `workdir` the resolved directory)
// and the coordinator as the child sees it, for the child's own agent tools (its scoped runtime).
struct ChildSpec {
  AgentId id;
  RootContext context;
  SpawnAgentArgs request;
  CoordinatorLink runtime;
};

// Told about every visible change of a child.
using OnSnapshot = std::function<void(const AgentSnapshot&)>;
// Told when the coordinator has dropped all its children (a context installed, or suspended).
using OnCleared = std::function<void()>;
// Told when a message for the root is queued (with it) and when the root's queue was emptied,
// claimed or refilled (without one), with the number of messages now waiting for the root.
using RootMessageSink = std::function<void(const std::optional<AgentMessage>&, size_t waiting)>;

struct CoordinatorCallbacks {
  OnSnapshot on_snapshot;
  OnCleared on_cleared;
  RootMessageSink root_message_sink;
};

// Starts the coordinator of one root session on `ex` and returns the root's link to it. The
// callbacks run on the coordinator's task and must not wait.
[[nodiscard]] CoordinatorLink start_coordinator(dovek_async::Executor ex, RootContext context,
                                                std::shared_ptr<AgentWorkerFactory> factory,
                                                CoordinatorCallbacks callbacks);

// The working directory of a child: the request's `workdir` (the workspace itself when absent),
// resolved against `workspace` through symbolic links; it must be an existing directory inside
// the workspace. Blocking: file-system calls.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_child_workdir(
    const std::filesystem::path& workspace, const SpawnAgentArgs& request, std::optional<std::filesystem::path> home);

// Logs "child agent startup failed" with `error` and `stage`, and gives the model's text for `stage`.
[[nodiscard]] std::string startup_failure(std::string_view stage, std::string_view error);

}  // namespace dovek_runtime::subagents
