#pragma once

// The answer task of one daemon prompt: it waits for the user's answer or for the daemon's report
// that the prompt was resolved elsewhere, then sends the answer or closes the overlay.

#include <optional>
#include <string>

#include "async/fwd.h"
#include "async/reply.h"
#include "dovek-chat/app/event.h"
#include "dovek-chat/session/route.h"
#include "dovek-client/client.h"
#include "dovek-tui/approval/overlay.h"
#include "dovek-tui/display/user_input.h"

namespace dovek_chat::session::answers {

// `shown` false: the prompt could not be shown and is declined at once.
[[nodiscard]] dovek_async::Async<void> approval(
    bool shown, dovek_async::ReplyReceiver<dovek_tui::approval::overlay::PromptChoice> reply, std::string approval_id,
    app::event::AppEventSender events, dovek_client::SessionClient client,
    dovek_async::ReplyReceiver<dovek_chat::session::route::Unit> withdrawal);

[[nodiscard]] dovek_async::Async<void> question(
    bool shown, dovek_async::ReplyReceiver<std::optional<dovek_tui::display::user_input::Answers>> reply,
    std::string request_id, app::event::AppEventSender events, dovek_client::SessionClient client,
    dovek_async::ReplyReceiver<dovek_chat::session::route::Unit> withdrawal);

}  // namespace dovek_chat::session::answers
