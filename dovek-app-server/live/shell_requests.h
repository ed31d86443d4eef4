#pragma once

// A user's shell command in a live session (run as a turn of its own, never queued behind one),
// and the listing of the session's shell processes.

#include <expected>
#include <memory>

#include "async/fwd.h"
#include "dovek-app-server/live/turn_task.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::live {

class LiveSession;

inline constexpr const char* kTypeACommand = "Type a command to run";

// The command exactly as sent (not trimmed) as the work of turn `request.id`.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::TurnStartResponse, dovek_protocol::v1::Error>>
run_user_shell(std::shared_ptr<const LiveSession> session, TurnHost host, dovek_protocol::v1::ShellRunRequest request);

// The session's processes in the manager's order.
[[nodiscard]] std::expected<dovek_protocol::v1::ShellProcesses, dovek_protocol::v1::Error> shell_snapshot(
    const LiveSession& session, const dovek_protocol::v1::ShellListRequest& request);

}  // namespace dovek_app_server::live
