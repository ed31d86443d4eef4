#pragma once

// What a cancelled wait does with an answer that reached it too late.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "dovek-runtime/subagents/coordinator/envelope.h"

namespace dovek_runtime::subagents::coordinator {

// Hands the messages of `answer` back to the front of the caller's queue.
dovek_async::Async<void> give_back(std::shared_ptr<CoordinatorLink::Shared> shared, std::optional<AgentId> caller,
                                   std::optional<std::expected<WaitState, std::string>> answer);

}  // namespace dovek_runtime::subagents::coordinator
