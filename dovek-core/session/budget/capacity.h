#pragma once

// The current model's context window and output reserve, from the configuration or the
// gateway's model list, cached on the session until the model changes.

#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "dovek-core/error.h"
#include "dovek-core/gateway/models.h"
#include "execution-contracts/cancel.h"

namespace dovek_core::session {
class ChatSession;
}  // namespace dovek_core::session

namespace dovek_core::session::capacity {

enum class Resolution : uint8_t { Resolved, Cancelled };

// The gateway's model list for the session's connection; `stop` fires with the turn's token.
using ModelListFetch = std::function<std::expected<std::vector<gateway::models::Model>, DovekError>(
    const ChatSession& session, std::stop_token stop)>;

// "provider/model".
std::string capacity_key(const ChatSession& session);

// W / 10, at most 64,000, and 1 below a window of 10.
uint64_t default_reserve(uint64_t window);

// Fills the session's capacity unless it already holds one for the current model. A fired
// token gives Cancelled and stores nothing. An empty `fetch` asks the gateway itself.
[[nodiscard]] std::expected<Resolution, DovekError> resolve_context_capacity(
    ChatSession& session, const dovek_execution_contracts::cancel::CancelToken& cancel,
    const ModelListFetch& fetch = {});

}  // namespace dovek_core::session::capacity
