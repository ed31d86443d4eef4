#pragma once

// The native tool registry of runs that the command-line program hosts itself (one-shot runs,
// the scheduler, the terminal chat): the service clients of the tools, decided here, around the
// caller's tool context.

#include <expected>
#include <memory>
#include <string>

#include "dovek-runtime/error.h"
#include "dovek-runtime/tools.h"
#include "dovek-tools/approval.h"
#include "execution-contracts/outcome.h"

namespace dovek_env {
class Environment;
}  // namespace dovek_env
namespace dovek_runtime::credentials {
class CredentialProvider;
}  // namespace dovek_runtime::credentials

namespace velmora::cmd::registry_build {

// The signed-in account's credentials; absent when the run is not signed in.
struct RunCredential {
  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> provider;
  std::string account;
};

struct RegistryInputs {
  std::optional<RunCredential> credential;
  const dovek_config::Config* config = nullptr;
  const dovek_config::paths::Paths* paths = nullptr;
  // The process's environment as start-up took it.
  std::shared_ptr<const dovek_env::Environment> environment;
  // The tool context values and choices of the run, passed through.
  dovek_runtime::tools::NativeToolServices services;
};

// A scheduled run has nobody to ask: a browser-origin approval it must have is refused, and the
// refusal is logged with the asking tool.
dovek_execution_contracts::outcome::ApprovalDecision deny_cron_browser_approval(
    const dovek_tools::approval::ApprovalRequest& request);

// Fails only as `build_native_registry` fails.
[[nodiscard]] std::expected<std::shared_ptr<dovek_runtime::tools::ToolRegistry>, dovek_runtime::Error>
build_tool_registry(RegistryInputs inputs);

}  // namespace velmora::cmd::registry_build
