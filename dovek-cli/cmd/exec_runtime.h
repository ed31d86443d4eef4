#pragma once

// Everything the one turn of a one-shot run can call: native and MCP tools behind one dispatch,
// the prompters, the child-agent runtime and the run's background shell processes.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "execution-contracts/cancel.h"
#include "velmora-program/error.h"

namespace dovek_async {
class Runtime;
}
namespace dovek_config {
struct Config;
}
namespace dovek_config::paths {
class Paths;
}
namespace dovek_core::session {
class ChatSession;
}
namespace dovek_env {
class Environment;
}
namespace dovek_memory::runtime {
class MemoryRuntime;
}
namespace dovek_mcp::manager {
class McpManager;
}
namespace dovek_runtime::composite {
class CompositeDispatch;
}
namespace dovek_runtime::credentials {
class CredentialProvider;
}
namespace dovek_runtime::subagents::coordinator {
class LocalAgentRuntime;
}
namespace dovek_tools::approval {
class ApprovalPrompter;
}
namespace dovek_tools::request_user_input {
class UserInputPrompter;
}
namespace dovek_tools::shell_process {
class ShellProcessManager;
}
namespace dovek_tools::canvas {
class CanvasManager;
}

namespace velmora::cmd::exec {

inline constexpr std::string_view kExecAgentGuidance =
    "<exec_agent_guidance>For every child agent result needed to answer this one-shot request, call wait_agent "
    "before producing the final response.</exec_agent_guidance>";

// The run's local agent runtime: the root of the run's child agents, started when the run's
// session is saved. Its shutdown stops every child and waits for the runtime's task.
class LocalAgents {
 public:
  LocalAgents() = default;
  explicit LocalAgents(std::shared_ptr<dovek_runtime::subagents::coordinator::LocalAgentRuntime> runtime)
      : runtime_(std::move(runtime)) {}
  // None for a run without a saved session: it has no agent tools.
  const std::shared_ptr<dovek_runtime::subagents::coordinator::LocalAgentRuntime>& runtime() const { return runtime_; }
  [[nodiscard]] std::expected<void, std::string> shutdown(dovek_async::Runtime& async);

 private:
  std::shared_ptr<dovek_runtime::subagents::coordinator::LocalAgentRuntime> runtime_;
};

struct ExecRuntime {
  std::shared_ptr<dovek_runtime::composite::CompositeDispatch> dispatch;
  std::vector<std::string> notices;
  std::shared_ptr<const dovek_mcp::manager::McpManager> mcp;
  std::shared_ptr<LocalAgents> agents;
  std::shared_ptr<dovek_tools::shell_process::ShellProcessManager> shells;
  // The run's canvas previews, with the signed-in account's visual library when there is one.
  std::shared_ptr<dovek_tools::canvas::CanvasManager> canvas;
  std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> approvals;
  std::shared_ptr<const dovek_tools::request_user_input::UserInputPrompter> user_input;
  std::string run_id;  // the session id, or a fresh UUID for an ephemeral run
};

// The session's context blocks being collected on the blocking pool.
struct ContextCollection;

struct AssembleInputs {
  std::string account;
  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials;
  const dovek_config::paths::Paths* paths = nullptr;
  const dovek_config::Config* config = nullptr;
  // The run's memory: the tools use it, and its recall switch decides the turn's memory block.
  std::shared_ptr<dovek_memory::runtime::MemoryRuntime> memory;
  dovek_execution_contracts::cancel::CancelToken cancel;
  std::string trust_target;
  bool unattended = false;
  const dovek_env::Environment* env = nullptr;
  dovek_async::Runtime* runtime = nullptr;
  std::filesystem::path cwd;
  // The project skill folders read_skill searches before the user's.
  std::vector<std::filesystem::path> skill_roots;
  // Started ahead by start_context_collection; the assembly starts its own when none.
  std::shared_ptr<ContextCollection> context;
  // Who answers approvals; the terminal (as `unattended` leaves it) when none.
  std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> approvals;
  // The one-shot guidance after the instructions; a scheduled run has none.
  bool exec_guidance = true;
};

// Starts collecting the context blocks for the inputs' paths, configuration, environment and
// working folder, so that git and the instruction files are read while the run goes on. Those
// and the runtime must outlive the collection.
std::shared_ptr<ContextCollection> start_context_collection(const AssembleInputs& inputs);

// Loads the TOML, HTTP and crypto libraries, in that order, on the blocking pool beside the rest
// of the run's start, instead of at their first use on the way to the turn's first request.
void preload_libraries(dovek_async::Runtime& runtime);

// The runtime of a run's work. Its threads exist before the libraries start loading: a thread
// started while a library loads waits for the load to end.
std::shared_ptr<dovek_async::Runtime> make_runtime();

// The instruction text of the context blocks with the guidance after a blank line, or the
// guidance alone.
std::string with_exec_guidance(const std::optional<std::string>& instructions);

// Builds the run's runtime and applies its context blocks to `session`. Blocks the caller, which
// must not be a thread of `inputs.runtime`.
[[nodiscard]] std::expected<ExecRuntime, velmora_program::CliError> assemble_runtime(
    const AssembleInputs& inputs, dovek_core::session::ChatSession& session);

// The session side of the assembly, in exec_session.cpp: the session's header would otherwise
// cost the assembly's source much of its compile time.
// The session's id, or a fresh UUID for a run without a session file.
[[nodiscard]] std::expected<std::string, velmora_program::CliError> run_identity(
    const dovek_core::session::ChatSession& session);
// The session's memory block for its turn, replacing any earlier one; none clears it.
void set_memory_context(dovek_core::session::ChatSession& session, std::optional<std::string> block);
void set_context_blocks(dovek_core::session::ChatSession& session, std::optional<std::string> blocks);

// Stops the run's child agents and background shell processes; when
// any shell process was stopped, `shells_stopped` is logged at debug level.
[[nodiscard]] std::expected<void, velmora_program::CliError> finalize(
    ExecRuntime& runtime, dovek_async::Runtime& async,
    std::string_view shells_stopped = "stopped background shell processes during exec shutdown");

}  // namespace velmora::cmd::exec
