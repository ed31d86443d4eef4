/*
 * Carries the agent tools' calls to the coordinator over a CoordinatorLink and hands its answers
 * back. The root's runtime starts the coordinator and forwards every operation, while a child's
 * forwards messages, waits and lists and refuses the rest on the spot. Neither class keeps agent
 * state of its own; who is calling is a property of the link it was built with. The forwarding
 * coroutines read link_ through `this`, so a runtime must stay alive until its operations have
 * ended. Shutdown is the one call that also waits for the coordinator's task.
 */
#include "dovek-runtime/subagents/coordinator/local_runtime.h"

#include "async/awaitable.h"
#include "async/race.h"

namespace dovek_runtime::subagents::coordinator {

namespace {

using dovek_tools::agents::tools::AgentMessageArgs;

constexpr const char* kCancelled = "agent operation cancelled";

// An operation that is refused without a command being sent. As a coroutine it keeps just the
// pointer until its body runs, so `text` must outlive the call; string literals do.
template <class T>
AgentResult<T> refusal(const char* text) {
  co_return std::unexpected(std::string(text));
}

}  // namespace

std::shared_ptr<LocalAgentRuntime> LocalAgentRuntime::start_with_message_callback(
    dovek_async::Executor ex, RootContext root_context, std::shared_ptr<AgentWorkerFactory> worker_factory,
    OnSnapshot on_snapshot, OnCleared on_cleared, RootMessageSink root_message_sink) {
  auto link = start_coordinator(std::move(ex), std::move(root_context), std::move(worker_factory),
                                {.on_snapshot = std::move(on_snapshot),
                                 .on_cleared = std::move(on_cleared),
                                 .root_message_sink = std::move(root_message_sink)});
  return std::make_shared<LocalAgentRuntime>(std::move(link));
}

std::shared_ptr<LocalAgentRuntime> LocalAgentRuntime::start(dovek_async::Executor ex, RootContext root_context,
                                                            std::shared_ptr<AgentWorkerFactory> worker_factory,
                                                            OnSnapshot on_snapshot, OnCleared on_cleared) {
  // Passes a sink that does nothing, so both ways of starting go through the same path.
  return start_with_message_callback(std::move(ex), std::move(root_context), std::move(worker_factory),
                                     std::move(on_snapshot), std::move(on_cleared),
                                     [](const std::optional<AgentMessage>&, size_t) {});
}

AgentResult<AgentSnapshot> LocalAgentRuntime::spawn(SpawnAgentArgs request, CancelToken cancel) const {
  co_return co_await link_.spawn(std::move(request), std::move(cancel));
}

AgentResult<AgentMessage> LocalAgentRuntime::send_message(AgentMessageArgs request, CancelToken cancel) const {
  co_return co_await link_.send_message(std::move(request.target), std::move(request.message), std::move(cancel));
}

AgentResult<AgentSnapshot> LocalAgentRuntime::followup_task(AgentMessageArgs request, CancelToken cancel) const {
  co_return co_await link_.followup_task(std::move(request.target), std::move(request.message), std::move(cancel));
}

AgentResult<AgentWaitResult> LocalAgentRuntime::wait(AgentWaitRequest request, CancelToken cancel) const {
  // The timeout goes to the link along with the targets, so the waiting is done there and not in
  // this class.
  co_return co_await link_.wait(std::move(request.targets), request.timeout, std::move(cancel));
}

AgentResult<AgentSnapshot> LocalAgentRuntime::interrupt(std::string target, CancelToken cancel) const {
  co_return co_await link_.interrupt(std::move(target), std::move(cancel));
}

AgentResult<std::vector<AgentSnapshot>> LocalAgentRuntime::list() const { co_return co_await link_.list(); }

dovek_async::Async<std::expected<std::vector<AgentMessage>, root_sync::RootSyncError>> LocalAgentRuntime::sync_root(
    RootContext context, bool claim) const {
  co_return co_await link_.sync_root(std::move(context), claim);
}

dovek_async::Async<std::expected<void, root_sync::RootSyncError>> LocalAgentRuntime::finish_root_messages(
    std::vector<uint64_t> sequences, bool requeue) const {
  co_return co_await link_.finish_root_messages(std::move(sequences), requeue);
}

dovek_async::Async<std::expected<void, root_sync::RootSyncError>> LocalAgentRuntime::suspend() const {
  co_return co_await link_.suspend();
}

dovek_async::Async<std::expected<void, std::string>> LocalAgentRuntime::shutdown(CancelToken cancel) const {
  std::optional<std::expected<void, std::string>> answer;
  // Index 0 is the coordinator's answer, which `into` stores in `answer`; index 1 is the token.
  // Cancelling ends the wait for the answer, not the shutdown itself.
  const size_t first = co_await dovek_async::first_of(dovek_async::into(link_.shutdown(), answer), cancel.cancelled());
  std::expected<void, std::string> result =
      first == 0 && answer ? std::move(*answer) : std::unexpected(std::string(kCancelled));
  // The exchange yields false to the first caller alone, so the task is joined once even when
  // shutdowns overlap. It comes after the race and ignores its result: a caller that cancels after
  // 200 ms, while a child ignores its cancellation, still gets "agent operation cancelled" only
  // when the coordinator's task has ended.
  if (!task_taken_.exchange(true, std::memory_order_acq_rel)) co_await link_.join();
  co_return result;
}

AgentResult<AgentSnapshot> ScopedAgentRuntime::spawn(SpawnAgentArgs, CancelToken) const {
  // Not a coroutine itself: it returns the one `refusal` makes, and link_ is never touched, so the
  // coordinator's state and the children's sequences stay as they were.
  return refusal<AgentSnapshot>("only /root can spawn agents");
}

AgentResult<AgentMessage> ScopedAgentRuntime::send_message(AgentMessageArgs request, CancelToken cancel) const {
  // The same forwarding as the root's. The child's address comes from link_, so a message to
  // "/root" arrives as sent by that child, with no caller to pass here.
  co_return co_await link_.send_message(std::move(request.target), std::move(request.message), std::move(cancel));
}

AgentResult<AgentSnapshot> ScopedAgentRuntime::followup_task(AgentMessageArgs, CancelToken) const {
  return refusal<AgentSnapshot>("only /root can restart agents");
}

AgentResult<AgentWaitResult> ScopedAgentRuntime::wait(AgentWaitRequest request, CancelToken cancel) const {
  co_return co_await link_.wait(std::move(request.targets), request.timeout, std::move(cancel));
}

AgentResult<AgentSnapshot> ScopedAgentRuntime::interrupt(std::string, CancelToken) const {
  return refusal<AgentSnapshot>("only /root can interrupt agents");
}

// Not narrowed to the child: it sees the same agents as the root's list.
AgentResult<std::vector<AgentSnapshot>> ScopedAgentRuntime::list() const { co_return co_await link_.list(); }

}  // namespace dovek_runtime::subagents::coordinator
