#pragma once

// `/clear`: a new, empty session on the Dovek server in place of the chat's own.

#include <expected>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-chat/app/app_fwd.h"

namespace dovek_chat::app {
class InterfaceLoop;
}
namespace dovek_chat::app::hosting {
class TranscriptWriter;
}
namespace dovek_chat::app::hosting::session_context {
struct SessionContext;
}

namespace dovek_chat::app::clear {

inline constexpr std::string_view kNoNewSession = "The Dovek server did not start a new session";

// A new, empty session on the Dovek server for the chat, which the interface then starts over for
// through `loop`. Server refusals are shown as notices; the error is a failure of the terminal.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> clear(
    hosting::TranscriptWriter& out, InterfaceLoop& loop, Terminal& terminal,
    hosting::session_context::SessionContext& session);

}  // namespace dovek_chat::app::clear
