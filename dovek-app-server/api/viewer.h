#pragma once

// Whether a connection may replace the thread it views: checked before a thread start or resume
// attaches the connection to another session.

#include <expected>

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::backend {
class Session;
}
namespace dovek_app_server::hub {
class SessionHub;
}

namespace dovek_app_server::api::viewer {

inline constexpr std::string_view kSideConversation = "Switch to main before replacing a side conversation";
inline constexpr std::string_view kTurnRunning = "cannot replace thread while a turn is running";

// `viewed` is the session the connection views now, or null. A side conversation is never
// replaced; on an exclusive hub neither is a session whose turn is running. Both refusals are
// Conflict.
[[nodiscard]] std::expected<void, dovek_protocol::v1::Error> replace_thread(const backend::Session* viewed,
                                                                            const hub::SessionHub& hub);

}  // namespace dovek_app_server::api::viewer
