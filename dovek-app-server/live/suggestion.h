#pragma once

// The one chance of a live session to suggest the user's next message: armed when a turn begun
// for a suggestion completes, taken by the first request for that turn, withdrawn when a turn
// begins, when settings are published and when the session shuts down.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-app-server/live/suggestion_slot.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "execution-contracts/cancel.h"

namespace dovek_runtime::credentials {
class CredentialProvider;
}

namespace dovek_app_server::live {

class LiveSession;

inline constexpr const char* kNotCurrent = "The completed turn is no longer current";
inline constexpr const char* kNoEligibleTurn = "No eligible completed turn";

struct SuggestionHost {
  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials;
  const dovek_async::Executor* blocking = nullptr;
};

// The suggested next message after turn `turn_id` of `session_id`: none when the model gave
// nothing usable or `stop` (or the slot's withdrawal) fired first.
[[nodiscard]] dovek_async::Async<std::expected<std::optional<std::string>, dovek_protocol::v1::Error>>
generate_suggestion(std::shared_ptr<const LiveSession> session, SuggestionHost host, std::string session_id,
                    std::string turn_id, dovek_execution_contracts::cancel::CancelToken stop);

}  // namespace dovek_app_server::live
