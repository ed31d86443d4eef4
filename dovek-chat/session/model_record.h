#pragma once

// What the server knows of the session's model, for the status line's context fields.

#include <expected>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-tui/status_line/item.h"

namespace dovek_chat::session {
class ServerSession;
}

namespace dovek_chat::session::model_record {

// The record of the model `key` names (the bare model for the "velmora" provider, else
// "{provider}/{model}") among the models the server offers; none when it offers no such model;
// the failure's text when it could not be asked or could not list that provider's models. A found
// record carries the context window the server listed for the model, if any. The session must
// outlive the call.
[[nodiscard]] dovek_async::Async<std::expected<std::optional<dovek_tui::status_line::SessionModelRecord>, std::string>>
lookup(ServerSession& session, std::string key);

}  // namespace dovek_chat::session::model_record
