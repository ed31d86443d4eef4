#pragma once

// Which agent runs a session that a front end opens or resumes, and the interrupt that stops a
// one-shot run.

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "velmora-program/cli.h"
#include "velmora-program/error.h"

namespace dovek_config::paths {
class Paths;
}
namespace dovek_execution_contracts::cancel {
class CancelToken;
}
namespace dovek_async {
class Runtime;
}
namespace dovek_session_store::reader {
struct LoadedSession;
}

namespace velmora::cmd::chat {

// Without a prefix the requested agent (Velmora when none); with one, the saved session's agent,
// which a requested agent must match.
[[nodiscard]] std::expected<velmora_program::AgentChoice, velmora_program::CliError> resolve_native_session(
    const dovek_config::paths::Paths& paths, std::optional<velmora_program::AgentChoice> requested,
    const std::optional<std::string>& resume);
// The same, handing over the transcript it read (none without a prefix): a caller that goes on
// to resume the session does not read a long transcript twice.
[[nodiscard]] std::expected<velmora_program::AgentChoice, velmora_program::CliError> resolve_native_session(
    const dovek_config::paths::Paths& paths, std::optional<velmora_program::AgentChoice> requested,
    const std::optional<std::string>& resume, std::shared_ptr<dovek_session_store::reader::LoadedSession>& loaded);

// A detached task of `runtime` that, at the first SIGINT, sets `flag` (when given) and cancels
// `token`. The first SIGTERM or SIGHUP cancels `token` too and is kept in `ended_by` (when given):
// a run stopped from outside stops its commands and agents rather than leaving them running. The
// first has its default effect after a grace time in which the run could not end (its output
// blocked, an agent that never answers), once the children its handles would have stopped are
// stopped: SIGTERM, then SIGKILL to their groups. A second of these signals within the grace
// SIGKILLs those groups at once and then has its own default effect.
void cancel_on_interrupt(dovek_async::Runtime& runtime, const dovek_execution_contracts::cancel::CancelToken& token,
                         std::shared_ptr<std::atomic<bool>> flag = nullptr,
                         std::shared_ptr<std::atomic<int>> ended_by = nullptr);

}  // namespace velmora::cmd::chat
