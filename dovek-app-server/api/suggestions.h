#pragma once

// Predictions of the user's next message: per connection the newest request admitted (request
// ids only rise; a newer one, or a cancel of an equal or newer id, stops the older), the handler
// that answers one request within 30 seconds, with or without a suggestion.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "async/fwd.h"
#include "dovek-app-server/api/suggestion_slot.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "execution-contracts/cancel.h"

namespace dovek_app_server::api {
class AppServer;
}

namespace dovek_app_server::api::suggestions {

inline constexpr std::chrono::seconds kDeadline{30};
inline constexpr size_t kPendingLimit = 16;
inline constexpr const char* kTooMany = "Too many suggestions pending";
inline constexpr const char* kStale = "Suggestion already cancelled or requested";
inline constexpr const char* kNotInteractive = "Suggestions require an interactive client";

[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::PromptSuggestionResponse, dovek_protocol::v1::Error>>
suggest_prompt(std::shared_ptr<AppServer> app, dovek_protocol::v1::PromptSuggestionRequest request);

}  // namespace dovek_app_server::api::suggestions
