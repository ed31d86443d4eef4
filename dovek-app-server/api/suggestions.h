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

class Pending {
 public:
  // The token of the new request, the older one's cancelled; none when `request_id` is not above
  // every id started or cancelled before.
  std::optional<dovek_execution_contracts::cancel::CancelToken> start(uint64_t request_id);
  // Stops the current request when `request_id` is not below the newest id.
  void cancel(uint64_t request_id);
  // Stops the current request, whatever its id; later ids still start.
  void cancel_current();
  // The highest id started or cancelled so far.
  uint64_t latest();

 private:
  std::mutex mu_;  // a comparison and a swap only, never across a wait
  dovek_execution_contracts::cancel::CancelToken current_;
  uint64_t latest_ = 0;
};

[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::PromptSuggestionResponse, dovek_protocol::v1::Error>>
suggest_prompt(std::shared_ptr<AppServer> app, dovek_protocol::v1::PromptSuggestionRequest request);

}  // namespace dovek_app_server::api::suggestions
