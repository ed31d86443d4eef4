#pragma once

// The request routine every link operation goes through, for the coordinator's sources.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "async/readiness.h"
#include "dovek-runtime/subagents/coordinator/envelope.h"

namespace dovek_runtime::subagents::coordinator {

inline constexpr const char* kRuntimeShutDown = "local agent runtime is shut down";
inline constexpr const char* kStoppedBeforeReplying = "local agent runtime stopped before replying";
inline constexpr const char* kOperationCancelled = "agent operation cancelled";

enum class CallFailure { ShutDown, StoppedBeforeReplying, Cancelled };

// "agent_" and the 32 hexadecimal digits of a fresh version 4 UUID.
[[nodiscard]] std::expected<AgentId, std::string> new_agent_id();

// Whether an answer is the command's own failure rather than its result.
template <class R>
[[nodiscard]] bool is_failure(const R& answer) {
  if constexpr (requires { answer.has_value(); }) {
    return !answer.has_value();
  } else {
    return false;
  }
}

// Sends the command `make(reply)` and waits for its answer. The sending waits for room while the
// channel is full. With a token, the wait for the answer also ends when the token is cancelled;
// the command stays with the coordinator, which may still carry it out.
template <class R, class Make>
[[nodiscard]] dovek_async::Async<std::expected<R, CallFailure>> call_local(
    std::shared_ptr<CoordinatorLink::Shared> shared, Make make, std::optional<CancelToken> cancel = std::nullopt) {
  auto [reply, reply_to] = dovek_async::reply_channel<R>();
  Envelope env{make(std::move(reply))};
  auto sending = shared->commands.send(std::move(env));
  bool sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(CallFailure::ShutDown);
  std::optional<std::optional<R>> answer;
  if (cancel) {
    // One wait for both, taking nothing: an answer that comes as the token wins is abandon's.
    auto waiting = dovek_async::first_ready({reply_to.readiness(), cancel->readiness()});
    if (co_await std::move(waiting) != 0) {
      auto late = reply_to.abandon();
      if (!late) co_return std::unexpected(CallFailure::Cancelled);
      answer.emplace(std::move(late));
    } else {
      answer.emplace(reply_to.try_receive());
    }
    // The coordinator answers a command whose token it saw cancelled with its own failure, which
    // can wake this wait before the token does: a cancelled caller gets the cancellation, while a
    // result the command did produce still stands.
    if (*answer && is_failure(**answer) && cancel->is_cancelled()) co_return std::unexpected(CallFailure::Cancelled);
  } else {
    auto receiving = reply_to.receive();
    answer.emplace(co_await std::move(receiving));
  }
  if (!*answer) co_return std::unexpected(CallFailure::StoppedBeforeReplying);
  co_return std::move(**answer);
}

[[nodiscard]] inline const char* call_failure_text(CallFailure f) {
  switch (f) {
    case CallFailure::ShutDown:
      return kRuntimeShutDown;
    case CallFailure::StoppedBeforeReplying:
      return kStoppedBeforeReplying;
    case CallFailure::Cancelled:
      return kOperationCancelled;
  }
  return kStoppedBeforeReplying;
}

template <class T>
[[nodiscard]] std::expected<T, std::string> text_result(std::expected<std::expected<T, std::string>, CallFailure> r) {
  if (!r) return std::unexpected(std::string(call_failure_text(r.error())));
  return std::move(*r);
}

// The root's synchronisation calls pass no token: they never end as cancelled.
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
