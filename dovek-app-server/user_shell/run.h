#pragma once

// A shell command the user typed into a session, run as the work of a turn of its own: recorded
// first (nothing runs when that fails), run in the session's folder as one of its shell
// processes with its latest output line shown live, then recorded with its outcome, which the
// conversation keeps for the model.

#include <string>
#include <variant>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "session-store/format/activity.h"

namespace dovek_app_server::live {
struct WorkContext;
class LiveSession;
}  // namespace dovek_app_server::live

namespace dovek_app_server::user_shell {

inline constexpr uint64_t kLifetimeSecs = 3600;
inline constexpr const char* kNotSaved = "Could not save this command; nothing was executed.";

struct Output {
  std::string line;
};
struct Finished {
  dovek_protocol::v1::UserShellExecution execution;
};
using State = std::variant<Output, Finished>;

[[nodiscard]] dovek_async::Async<void> run_command(live::WorkContext& context, std::string command);

// The event of the command to every subscriber of the session.
void notify(const live::LiveSession& session, const std::string& turn_id, State state);

// The command as the wire has it, as a history read gives it.
dovek_protocol::v1::UserShellExecution to_wire(const dovek_session_store::format::UserShellExecution& record);

}  // namespace dovek_app_server::user_shell
