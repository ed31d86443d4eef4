// The links to a coordinator: starting its task, and the one request routine behind every
// operation (send the command, wait for its answer).

#include "dovek-runtime/subagents/coordinator/runtime.h"

#include "dovek-runtime/subagents/coordinator/state.h"
#include "formats/uuid.h"

namespace dovek_runtime::subagents::coordinator {

std::expected<AgentId, std::string> new_agent_id() {
  auto uuid = dovek_formats::Uuid::v4();
  if (!uuid) return std::unexpected(uuid.error().message);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "agent_";
  for (uint8_t b : uuid->bytes) {
    // The high half of the byte comes first, so 0x3F adds "3f" and leading zeros are kept.
    id += kHex[b >> 4];
    id += kHex[b & 0xF];
  }
  return AgentId::parse(std::move(id));
}

namespace {

// The coroutine takes the shared pointer by value, so its frame keeps the coordinator alive until
// run() has ended.
dovek_async::Async<void> run_actor(std::shared_ptr<Coordinator> c) {
  auto op = c->run();
  co_await std::move(op);
}

// One command through `call_local`, its failures as the operation's error.
template <class T, class Make>
[[nodiscard]] dovek_async::Async<std::expected<T, std::string>> request(
    std::shared_ptr<CoordinatorLink::Shared> shared, Make make, std::optional<CancelToken> cancel = std::nullopt) {
  auto op = coordinator::call_local<std::expected<T, std::string>>(shared, std::move(make), std::move(cancel));
  auto r = co_await std::move(op);
  // Flattens two layers of failure into one string: a call that got no answer becomes a fixed
  // text, and the command's own error passes through unchanged.
  co_return coordinator::text_result(std::move(r));
}

// Like request, but failures stay a RootSyncError so that root callers can tell them apart. No
// token is accepted, so the wait ends only with an answer or when the coordinator can no longer
// give one.
template <class T, class Make>
[[nodiscard]] dovek_async::Async<std::expected<T, root_sync::RootSyncError>> root_request(
    std::shared_ptr<CoordinatorLink::Shared> shared, Make make) {
  auto op = coordinator::call_local<std::expected<T, root_sync::RootSyncError>>(shared, std::move(make));
  auto r = co_await std::move(op);
  co_return coordinator::root_result(std::move(r));
}

}  // namespace

}  // namespace dovek_runtime::subagents::coordinator

namespace dovek_runtime {

// The shared channel is made first because both the coordinator and every link need it. The task
// handle is stored in it for join(). The link returned has no caller and so speaks for the root
// session.
subagents::CoordinatorLink subagents::start_coordinator(dovek_async::Executor ex, RootContext context,
                                                        std::shared_ptr<AgentWorkerFactory> factory,
                                                        CoordinatorCallbacks callbacks) {
  auto shared = std::make_shared<CoordinatorLink::Shared>();
  auto c = std::make_shared<coordinator::Coordinator>(ex, shared, std::move(context), std::move(factory),
                                                      std::move(callbacks), coordinator::new_agent_id);
  shared->actor = dovek_async::spawn(ex, coordinator::run_actor(std::move(c)));
  return CoordinatorLink(std::move(shared), std::nullopt);
}

}  // namespace dovek_runtime

namespace dovek_runtime::subagents {

using coordinator::Envelope;
using coordinator::Reply;

// An empty caller stands for the root. Only send_message and wait_state put the caller into their
// commands; the other operations do not say who asked.
CoordinatorLink::CoordinatorLink(std::shared_ptr<Shared> shared, std::optional<AgentId> caller)
    : shared_(std::move(shared)), caller_(std::move(caller)) {}

// Reads the shared counter directly instead of sending a command, so it does not wait for the
// coordinator's task.
uint64_t CoordinatorLink::revision() const { return shared_->revision.load(std::memory_order_acquire); }

dovek_async::Async<std::expected<AgentSnapshot, std::string>> CoordinatorLink::spawn(SpawnAgentArgs request_args,
                                                                                     CancelToken cancel) const {
  // The lambda captures by reference and moves the arguments out, so it may run only once, as
  // call_local does. The references stay valid because this coroutine's frame lives until the
  // request has been awaited. The token is used twice: in the command for the coordinator, and in
  // the request to end the wait.
  auto make = [&](auto reply) { return coordinator::SpawnCmd{std::move(request_args), cancel, std::move(reply)}; };
  auto op = coordinator::request<AgentSnapshot>(shared_, make, cancel);
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<AgentMessage, std::string>> CoordinatorLink::send_message(std::string target,
                                                                                           std::string message,
                                                                                           CancelToken cancel) const {
  auto make = [&](auto reply) {
    // The coordinator uses caller_ to check that the sender may send, to refuse messages to itself
    // and to fill in the sender's address.
    return coordinator::SendMessageCmd{caller_, std::move(target), std::move(message), cancel, std::move(reply)};
  };
  auto op = coordinator::request<AgentMessage>(shared_, make, cancel);
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<AgentSnapshot, std::string>> CoordinatorLink::followup_task(std::string target,
                                                                                             std::string message,
                                                                                             CancelToken cancel) const {
  auto make = [&](auto reply) {
    return coordinator::FollowupTaskCmd{std::move(target), std::move(message), cancel, std::move(reply)};
  };
  auto op = coordinator::request<AgentSnapshot>(shared_, make, cancel);
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<AgentSnapshot, std::string>> CoordinatorLink::interrupt(std::string target,
                                                                                         CancelToken cancel) const {
  // Cancelling ends this wait but does not withdraw a command already sent, so the child may still
  // be interrupted.
  auto make = [&](auto reply) { return coordinator::InterruptCmd{std::move(target), cancel, std::move(reply)}; };
  auto op = coordinator::request<AgentSnapshot>(shared_, make, cancel);
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<std::vector<AgentSnapshot>, std::string>> CoordinatorLink::list(
    std::optional<std::vector<std::string>> targets) const {
  // The optional is passed on as it is, since an absent list and an empty one mean different
  // things to snapshots(). There is no token, so the call cannot end as cancelled.
  auto make = [&](auto reply) { return coordinator::ListCmd{std::move(targets), std::move(reply)}; };
  auto op = coordinator::request<std::vector<AgentSnapshot>>(shared_, make);
  co_return co_await std::move(op);
}

// Messages in the answer have left the caller's queue by the time it is taken, so a caller that
// discards the result loses them unless it hands them back.
dovek_async::Async<std::expected<WaitState, std::string>> CoordinatorLink::wait_state(
    std::vector<std::string> targets) const {
  auto make = [&](auto reply) { return coordinator::WaitCmd{caller_, std::move(targets), std::move(reply)}; };
  auto op = coordinator::request<WaitState>(shared_, make);
  co_return co_await std::move(op);
}

// Messages returned for a claim remain held by the coordinator. They must be settled through
// finish_root_messages, with their sequences in the order received, before another claim can
// succeed.
dovek_async::Async<std::expected<std::vector<AgentMessage>, root_sync::RootSyncError>> CoordinatorLink::sync_root(
    RootContext context, bool claim) const {
  auto make = [&](auto reply) { return coordinator::SyncRootCmd{std::move(context), claim, std::move(reply)}; };
  auto op = coordinator::root_request<std::vector<AgentMessage>>(shared_, make);
  co_return co_await std::move(op);
}

// With requeue the claimed messages return to the front of the root's queue; without it they are
// discarded as delivered.
dovek_async::Async<std::expected<void, root_sync::RootSyncError>> CoordinatorLink::finish_root_messages(
    std::vector<uint64_t> sequences, bool requeue) const {
  auto make = [&](auto reply) {
    return coordinator::FinishRootMessagesCmd{requeue, std::move(sequences), std::move(reply)};
  };
  auto op = coordinator::root_request<void>(shared_, make);
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<void, root_sync::RootSyncError>> CoordinatorLink::suspend() const {
  auto make = [](auto reply) { return coordinator::SuspendCmd{std::move(reply)}; };
  auto op = coordinator::root_request<void>(shared_, make);
  co_return co_await std::move(op);
}

// If the command channel no longer accepts commands, this returns the shut-down text as an error,
// not a success.
dovek_async::Async<std::expected<void, std::string>> CoordinatorLink::shutdown() const {
  auto make = [](auto reply) { return coordinator::ShutdownCmd{std::move(reply)}; };
  auto op = coordinator::request<void>(shared_, make);
  co_return co_await std::move(op);
}

dovek_async::Async<void> CoordinatorLink::join() const {
  // Without a stored task there is nothing to wait for, so the call returns at once.
  if (!shared_->actor) co_return;
  // The handle is copied out of the shared state, and the wait runs on that copy.
  auto task = *shared_->actor;
  // An exception from the task ends the wait like a normal finish, so callers learn that the task
  // is over but not how it ended.
  try {
    auto op = task.join();
    co_await std::move(op);
  } catch (...) {
  }
}

}  // namespace dovek_runtime::subagents
