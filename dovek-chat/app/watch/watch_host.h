#pragma once

// Why a turn the interface did not start is running, shown before its queued events replay.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/drawing/conversation_view.h"
#include "dovek-chat/app/event.h"
#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-chat/app/watch/watch.h"

namespace dovek_chat::app::watch {

// "  • [{name}] ({media type}, {KiB, rounded down} KB)", dimmed.
Line attachment_line(const event::cause::Attachment& attachment);

// The lines that show `cause`; none for a cause that shows nothing. A user message's come first
// as the user's submitted lines.
std::vector<Line> cause_lines(const event::TurnCause& cause);

// Commits the cause's lines; a user message is committed as the user's block, and the earlier
// message that anchors going back to it, under `message_id`, is given back for the state to add.
[[nodiscard]] std::expected<std::optional<drawing::EarlierMessage>, IoError> commit_cause(
    hosting::TranscriptWriter& out, const drawing::ConversationView& view, Terminal& terminal,
    const event::TurnCause& cause, std::string message_id = {});

// The same, with the earlier message added to `view` at once.
[[nodiscard]] IoResult show_cause(hosting::TranscriptWriter& out, drawing::ConversationView& view, Terminal& terminal,
                                  const event::TurnCause& cause, std::string message_id = {});

}  // namespace dovek_chat::app::watch
