#pragma once

// `/status` with the session's live values: the status block committed to the transcript.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-chat/app/app_fwd.h"
#include "dovek-tui/status/snapshot.h"

namespace dovek_chat::session {
class ServerSession;
}
namespace dovek_chat::app::hosting {
class TranscriptWriter;
}
namespace dovek_chat::app::status_line {
class SessionStatus;
}

namespace dovek_chat::app::status {

inline constexpr std::string_view kExternalOwnsTranscript =
    "Native login, tools and inference history; Dovek owns this transcript and viewer.";

// The base record's operation; none: there is no record.
using BaseRecord =
    std::function<dovek_async::Async<std::expected<std::optional<dovek_tui::status::StatusSnapshot>, std::string>>()>;

// `/status`: the live values of the session over the base record, committed as the status block;
// an external agent's session gets its three-line card. The error is the base record's failure or
// one of the terminal.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> show_status(
    hosting::TranscriptWriter& out, const status_line::SessionStatus& status, Terminal& terminal,
    dovek_chat::session::ServerSession& session, const BaseRecord& base);

}  // namespace dovek_chat::app::status
