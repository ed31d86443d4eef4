#include "dovek-core/session/tools/nested_instructions.h"

#include <memory>
#include <stop_token>

#include "async/awaitable.h"
#include "async/loop.h"
#include "async/reply.h"
#include "async/runtime.h"
#include "async/waiters.h"
#include "dovek-core/session/chat_session.h"

namespace dovek_core::session::nested_instructions {

namespace {

NestedDiscoveryResult search(const std::shared_ptr<NestedProjectInstructions>& copy,
                             const std::vector<std::string>& paths) {
  NestedDiscoveryResult result = std::unexpected(std::string("nested instruction tracker could not be copied"));
  if (copy) {
    try {
      auto found = copy->observe_paths(paths);
      if (found) {
        result = NestedDiscovery{copy->clone(), std::move(*found)};
      } else {
        result = std::unexpected(std::move(found.error()));
      }
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
  }
  return result;
}

}  // namespace

void discover_nested_instructions(std::vector<std::string> paths, ChatSession& session, dovek_async::Runtime& runtime,
                                  const dovek_execution_contracts::cancel::CancelToken& cancel) {
  if (paths.empty() || !session.nested_tracker) return;
  auto kept = std::move(session.nested_tracker);
  // Off the loops (the blocking pool, where a turn's steps run) the search runs here: waiting on
  // the pool from one of its own threads could wait for ever.
  if (!dovek_async::current_loop()) {
    auto result = search(std::shared_ptr<NestedProjectInstructions>(kept->clone()), paths);
    if (cancel.is_cancelled()) {
      session.nested_tracker = std::move(kept);
      return;
    }
    session.apply_nested_instruction_result(std::move(result), std::move(kept), std::move(paths));
    return;
  }
  auto [reply, answer] = dovek_async::reply_channel<NestedDiscoveryResult>();
  // A job the pool drops goes unanswered, and the wait ends as if cancelled.
  dovek_async::post(runtime.blocking_executor(),
                    [reply = std::make_shared<dovek_async::ReplySender<NestedDiscoveryResult>>(std::move(reply)),
                     copy = std::shared_ptr<NestedProjectInstructions>(kept->clone()),
                     paths] { (void)reply->send(search(copy, paths)); });
  std::stop_source cancelled;
  auto wake = cancel.on_cancel([cancelled]() mutable { cancelled.request_stop(); });
  auto settled = answer.readiness();
  dovek_async::wait_blocking(settled.waiters, settled.ready, cancelled.get_token());
  auto result = answer.try_receive();
  if (!result) {
    // The turn is gone; the tracker stays for the rest of the session.
    session.nested_tracker = std::move(kept);
    return;
  }
  session.apply_nested_instruction_result(std::move(*result), std::move(kept), std::move(paths));
}

}  // namespace dovek_core::session::nested_instructions
