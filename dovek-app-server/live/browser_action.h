#pragma once

// Filling a saved login into the page the session's browser stopped at: the client picks the
// login, the fill runs as a turn of its own (the computer-use runtime is told only the login's
// id), its receipt is kept in the transcript, and a confirmed fill lets the model go on.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "async/fwd.h"
#include "dovek-app-server/live/computer_use.h"
#include "dovek-app-server/live/turn_state.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "execution-contracts/cancel.h"
#include "session-store/format/activity.h"

namespace dovek_core::session {
class ChatSession;
}

namespace dovek_app_server::live {
class LiveSession;
struct WorkContext;
}  // namespace dovek_app_server::live

namespace dovek_app_server::live::browser_action {

inline constexpr const char* kFillTool = "fill_saved_login";
inline constexpr const char* kWaitForTurn = "Wait for the current turn before filling a login";
inline constexpr const char* kExpired = "The private login request expired";

// Starts the fill turn; the request dispatch answers with its turn id.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::TurnStartResponse, dovek_protocol::v1::Error>>
fill_login(std::shared_ptr<const LiveSession> session, TurnHost host,
           dovek_protocol::v1::BrowserCredentialFillRequest request, bool interactive);

// Appends the receipt when the conversation is saved; a failure is only logged. Blocking.
void persist_receipt(dovek_core::session::ChatSession& chat,
                     const dovek_session_store::format::CredentialFill& receipt);

// The count of filled fields when `result` confirms the fill.
std::optional<uint32_t> confirmed_fields(std::string_view result);

// How a fill ended, with its filled fields: a confirmed fill is filled even when the session's
// work was cancelled meanwhile (no turn follows it then); anything else is cancelled when it was,
// else failed. `result` is absent when the call did not come back.
std::pair<dovek_session_store::format::CredentialFillStatus, uint32_t> fill_outcome(
    const std::optional<std::expected<std::string, std::string>>& result, bool cancelled);

}  // namespace dovek_app_server::live::browser_action
