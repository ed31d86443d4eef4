#pragma once

// The request routine every link operation goes through, for the coordinator's sources.

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "dovek-runtime/subagents/coordinator/envelope.h"

namespace dovek_runtime::subagents::coordinator {

inline constexpr const char* kRuntimeShutDown = "local agent runtime is shut down";
inline constexpr const char* kStoppedBeforeReplying = "local agent runtime stopped before replying";

enum class CallFailure { ShutDown, StoppedBeforeReplying };

// "agent_" and the 32 hexadecimal digits of a fresh version 4 UUID.
[[nodiscard]] std::expected<AgentId, std::string> new_agent_id();

// Sends the command `make(reply)` and waits for its answer. The sending waits for room while the
// channel is full.
template <class R, class Make>
[[nodiscard]] dovek_async::Async<std::expected<R, CallFailure>> call_local(
    std::shared_ptr<CoordinatorLink::Shared> shared, Make make) {
  auto slot = std::make_shared<OneShot<R>>();
  Envelope env{make(Reply<R>(slot))};
  auto sending = shared->commands.send(std::move(env));
  bool sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(CallFailure::ShutDown);
  auto receiving = slot->receive();
  auto answer = co_await std::move(receiving);
  if (!answer) co_return std::unexpected(CallFailure::StoppedBeforeReplying);
  co_return std::move(*answer);
}

template <class T>
[[nodiscard]] std::expected<T, std::string> text_result(std::expected<std::expected<T, std::string>, CallFailure> r) {
  if (!r) {
    return std::unexpected(std::string(r.error() == CallFailure::ShutDown ? kRuntimeShutDown : kStoppedBeforeReplying));
  }
  return std::move(*r);
}

template <class T>
[[nodiscard]] std::expected<T, root_sync::RootSyncError> root_result(
    std::expected<std::expected<T, root_sync::RootSyncError>, CallFailure> r) {
  if (!r) {
    return std::unexpected(r.error() == CallFailure::ShutDown ? root_sync::RootSyncError::shut_down()
                                                              : root_sync::RootSyncError::stopped_before_replying());
  }
  return std::move(*r);
}

}  // namespace dovek_runtime::subagents::coordinator
