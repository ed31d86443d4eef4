#pragma once

// `/goal` itself: the argument parsed, the change sent to the server, one line about what it did.

#include <expected>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/goal/goal.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-client/client.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_chat::app::goal {

inline constexpr std::string_view kGoalNotReported = "The Dovek server did not report the goal";
inline constexpr std::string_view kGoalNotChanged = "The Dovek server did not change the goal";

// The request that changes the goal of `thread_id` as `arg` asks (never for Show).
dovek_protocol::v1::Request goal_request(const std::string& thread_id, const GoalArg& arg);
// The line about the server's reply to a change of kind `kind`.
dovek_tui::custom_terminal::buffer::Line reply_line(
    GoalArg::Kind kind, const std::expected<dovek_protocol::v1::Response, dovek_client::ClientError>& reply);

// The lines as one notice block.
[[nodiscard]] IoResult commit_lines(hosting::TranscriptWriter& out, Terminal& terminal,
                                    std::vector<dovek_tui::custom_terminal::buffer::Line> lines);

// Shows the goal the session last heard, or changes it; the error is a failure of the terminal.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> run_goal(
    hosting::TranscriptWriter& out, Terminal& terminal, hosting::session_context::SessionContext& ctx,
    std::string argument);

}  // namespace dovek_chat::app::goal
