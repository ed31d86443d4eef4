#pragma once

// The one turn a live session may run at a time: the slot that holds it while it runs, the start
// of a turn from admitted input, and the task that runs the engine's turn and reports it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "dovek-app-server/live/loop_hold.h"
#include "dovek-app-server/live/prepare.h"
#include "dovek-app-server/live/turn_state.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "execution-contracts/cancel.h"

namespace dovek_runtime {
class Error;
}
namespace dovek_tools::shell_process {
class ShellProcessManager;
struct ShellProcessInfo;
}  // namespace dovek_tools::shell_process

namespace dovek_app_server::live {

class LiveSession;

// `TurnFailed.reason` of a failed turn: a sign-in is needed (message kept while the turn's message
// is still in the history, or that is unknown), the model stalled, too much tool input, the
// provider failed or the stream broke, unspecified for anything else.
dovek_protocol::v1::TurnFailureReason failure_reason(const dovek_runtime::Error& error,
                                                     std::optional<bool> message_kept);

// The block that tells the model, for one turn, which shell processes run: `processes` as a
// compact JSON array of {"process_id", "command"}, commands cut to 512 characters.
std::string running_shell_processes_block(const std::vector<dovek_tools::shell_process::ShellProcessInfo>& processes);

// What preparing a client's input for `session` needs of `host`.
PrepareServices prepare_services(const LiveSession& session, const TurnHost& host);

// A client's turn-start request: the input checked and marked as being prepared, then prepared
// with no lock held, then under the turn-state hold (waited for, never refused as busy) its id
// claimed (before the model is checked, so that a refused model leaves the id used), the
// requested model switched to, and the turn begun; the reply comes as soon as its task is
// spawned.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::TurnStartResponse, dovek_protocol::v1::Error>>
start_turn_request(std::shared_ptr<const LiveSession> session, TurnHost host,
                   dovek_protocol::v1::TurnStartRequest request);

// A compaction of the session's history as a turn of its own, under a fresh turn id: "unknown
// thread_id" (code 3) for another session's id, "a turn is already running" (code 4).
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::TurnStartResponse, dovek_protocol::v1::Error>>
start_compaction(std::shared_ptr<const LiveSession> session, TurnHost host,
                 dovek_protocol::v1::ThreadCompactRequest request);

// Begins a turn the server starts by itself under a fresh id, run with the session's latest host;
// the caller keeps the turn-state hold (`work`). The turn id, or why none began.
[[nodiscard]] std::expected<std::string, dovek_protocol::v1::Error> start_fresh_turn(
    const std::shared_ptr<const LiveSession>& session, const LoopHold::Held& work, TurnWork turn);

// One engine turn of `input` inside a turn already begun (its work holding the conversation
// lock `chat`); the person sentence of its failure.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> run_engine_turn(
    std::shared_ptr<const LiveSession> session, TurnHost host, std::string turn_id,
    dovek_core::session::UserInput input, dovek_execution_contracts::cancel::CancelToken cancel,
    std::shared_ptr<dovek_tools::shell_process::ShellProcessManager> shells, LoopHold::Held& chat);

}  // namespace dovek_app_server::live
