#pragma once

// What travels on the coordinator's one channel: the commands of the agent runtimes, each with
// the one-shot reply its answer goes back on, and the events of the tasks the coordinator
// starts. For the coordinator's sources.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "async/channel.h"
#include "async/reply.h"
#include "async/task.h"
#include "async/waiters.h"
#include "dovek-runtime/subagents/root_sync.h"
#include "dovek-runtime/subagents/subagents.h"

namespace dovek_runtime::subagents::coordinator {

// The sending half of a command's one-shot answer.
template <class T>
using Reply = dovek_async::ReplySender<T>;

using SnapshotReply = Reply<std::expected<AgentSnapshot, std::string>>;
using MessageReply = Reply<std::expected<AgentMessage, std::string>>;
using SnapshotsReply = Reply<std::expected<std::vector<AgentSnapshot>, std::string>>;
using WaitReply = Reply<std::expected<WaitState, std::string>>;
using SyncReply = Reply<std::expected<std::vector<AgentMessage>, root_sync::RootSyncError>>;
using RootReply = Reply<std::expected<void, root_sync::RootSyncError>>;
using ShutdownReply = Reply<std::expected<void, std::string>>;

// The commands, in their fixed order.
struct SpawnCmd {
  SpawnAgentArgs request;
  CancelToken cancel;
  SnapshotReply reply;
};
struct SendMessageCmd {
  std::optional<AgentId> caller;
  std::string target;
  std::string message;
  CancelToken cancel;
  MessageReply reply;
};
struct FollowupTaskCmd {
  std::string target;
  std::string message;
  CancelToken cancel;
  SnapshotReply reply;
};
struct ListCmd {
  std::optional<std::vector<std::string>> targets;
  SnapshotsReply reply;
};
struct WaitCmd {
  std::optional<AgentId> caller;
  std::vector<std::string> targets;
  WaitReply reply;
};
struct FinishRootMessagesCmd {
  bool requeue = false;
  std::vector<uint64_t> sequences;
  RootReply reply;
};
struct InterruptCmd {
  std::string target;
  CancelToken cancel;
  SnapshotReply reply;
};
struct SyncRootCmd {
  RootContext context;
  bool claim = false;
  SyncReply reply;
};
struct SuspendCmd {
  RootReply reply;
};
struct ShutdownCmd {
  ShutdownReply reply;
};
// A cancelled wait hands back the messages it had been given, to the front of their queue.
struct ReturnMessagesCmd {
  std::optional<AgentId> caller;
  std::vector<AgentMessage> messages;
};

// The events of the coordinator's tasks. `phase` names the step of the child they belong to, so
// that the outcome of a step the coordinator has meanwhile left behind is discarded.
struct PreparedEvent {
  struct ByCaller {};
  struct ByChild {};
  std::string id;
  uint64_t phase = 0;
  std::variant<std::filesystem::path, std::string, ByCaller, ByChild> outcome;
};
struct CreatedEvent {
  struct Cancelled {};
  std::string id;
  uint64_t phase = 0;
  std::variant<std::unique_ptr<AgentWorker>, std::string, Cancelled> outcome;
};
struct TurnFinishedEvent {
  std::string id;
  uint64_t phase = 0;
  TurnOutcome outcome;
};
struct DrainTimedOutEvent {
  uint64_t generation = 0;
};

using Envelope = std::variant<SpawnCmd, SendMessageCmd, FollowupTaskCmd, ListCmd, WaitCmd, FinishRootMessagesCmd,
                              InterruptCmd, SyncRootCmd, SuspendCmd, ShutdownCmd, ReturnMessagesCmd, PreparedEvent,
                              CreatedEvent, TurnFinishedEvent, DrainTimedOutEvent>;

}  // namespace dovek_runtime::subagents::coordinator

namespace dovek_runtime::subagents {

// The channel every link shares with the coordinator, and its change counter.
struct CoordinatorLink::Shared {
  Shared() : commands(kCommandCapacity), changes(std::make_shared<dovek_async::Waiters>()) {}

  dovek_async::Queue<coordinator::Envelope> commands;
  std::atomic<uint64_t> revision{0};
  std::shared_ptr<dovek_async::Waiters> changes;
  // The coordinator's task; set once it is started.
  std::optional<dovek_async::TaskHandle<void>> actor;

  void bump() {
    revision.fetch_add(1, std::memory_order_acq_rel);
    changes->notify_all();
  }
};

}  // namespace dovek_runtime::subagents
