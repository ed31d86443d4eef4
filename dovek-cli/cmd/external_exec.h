#pragma once

// A one-shot run on an external agent: an app-server hosted in this process for the run alone,
// one client connected to it in process, and one turn driven through the protocol, the agent's
// text streamed to standard output or gathered into the JSON result.

#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include "async/fwd.h"
#include "dovek-client/client.h"
#include "velmora-program/cli.h"
#include "velmora-program/error.h"

namespace dovek_config {
class Config;
}
namespace dovek_config::paths {
class Paths;
}
namespace dovek_async {
class Runtime;
}
namespace dovek_execution_contracts::cancel {
class CancelToken;
}

namespace velmora::cmd::external_exec {

struct Inputs {
  std::string prompt;
  velmora_program::ExecArgs args;
  const dovek_config::paths::Paths* paths = nullptr;
  const dovek_config::Config* config = nullptr;
  std::string trust_target;
  velmora_program::AgentChoice agent{dovek_session_store::external_agent::ExternalAgent::Codex};
  std::shared_ptr<dovek_async::Runtime> runtime;  // none: the run makes its own
};

// "codex", "pi" or "claude".
std::string_view backend_word(velmora_program::AgentChoice agent);

// The run's exit status: 0 completed, 130 completed after an interrupt (128 + the signal after a
// SIGTERM or SIGHUP), 1 failed.
[[nodiscard]] std::expected<int, velmora_program::CliError> run(Inputs in);

// The protocol conversation of the run on a connected client. `cancel` is the run's interrupt, set
// from its start on; `ended_by` the SIGTERM or SIGHUP that set it (0 for SIGINT).
[[nodiscard]] dovek_async::Async<std::expected<int, velmora_program::CliError>> run_external_turn(
    const Inputs& in, const dovek_client::SessionClient& client, const dovek_client::Notifications& notifications,
    const dovek_execution_contracts::cancel::CancelToken& cancel, const std::atomic<int>& ended_by);

}  // namespace velmora::cmd::external_exec
