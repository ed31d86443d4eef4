#pragma once

// The session's background shell processes on the server: listed and stopped.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "dovek-chat/session/state.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_chat::session {
class ServerSession;
}

namespace dovek_chat::session::shell {

inline constexpr std::string_view kNotListed = "The Dovek server did not list its processes";

// The session's shell processes still running. The session must outlive the call.
[[nodiscard]] dovek_async::Async<std::expected<std::vector<dovek_protocol::v1::ShellProcess>, ServerTurnError>>
list_processes(ServerSession& session);

// Stops every shell process of the session: the count the server stopped, none when it answered
// with anything else, or the failure's text. The session must outlive the call.
[[nodiscard]] dovek_async::Async<std::expected<std::optional<uint64_t>, std::string>> stop_processes(
    ServerSession& session);

}  // namespace dovek_chat::session::shell
