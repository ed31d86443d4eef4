#pragma once

// What makes a child agent real: its chat session with its own transcript, credentials, memory
// and shell processes, the worker that runs its turns, the credentials it uses (the root's,
// checked to stay on the root's account) and the context a root session hands its children.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "async/lock.h"
#include "async/published.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/error.h"
#include "dovek-runtime/subagents/subagents.h"

namespace dovek_async {
class Runtime;
}
namespace dovek_core::session {
class ChatSession;
}
namespace dovek_env {
class Environment;
}
namespace dovek_execution_contracts::dispatch {
class ToolDispatch;
}
namespace dovek_memory::runtime {
class MemoryRuntime;
}
namespace dovek_tools::shell_process {
class ShellProcessManager;
}
namespace dovek_tools::canvas {
class CanvasManager;
}

namespace dovek_runtime::subagents {

// The root session's context for its children. Fails with "session is not saved" for a session
// without a transcript and with the stored-login error for one without an account.
[[nodiscard]] std::expected<RootContext, Error> root_context(const dovek_core::session::ChatSession& session,
                                                             std::filesystem::path workspace);

}  // namespace dovek_runtime::subagents

namespace dovek_runtime::subagents::runner {

// What one turn's tools of a child are built from.
struct ChildToolContext {
  std::string agent_id;
  std::filesystem::path workdir;
  // The turn's handle: cancelled when the coordinator interrupts the turn.
  CancelToken turn;
  // The child's own runtime: its agent tools act as the child.
  std::shared_ptr<const dovek_tools::agents::AgentRuntime> agents;
  std::string account;
  std::shared_ptr<dovek_tools::shell_process::ShellProcessManager> shell_processes;
  // The child's own canvases, previewed through its shell processes.
  std::shared_ptr<dovek_tools::canvas::CanvasManager> canvases;
  std::shared_ptr<dovek_memory::runtime::MemoryRuntime> memory;  // none without memory
};
using ToolBuilder =
    std::function<std::expected<std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch>, std::string>(
        const ChildToolContext&)>;

// A credential for a child while it is made: the provider's, on `expected_account`; every failure
// is logged through `startup_failure` for `stage` and comes back as its text.
[[nodiscard]] dovek_async::Async<std::expected<credentials::AccessCredential, std::string>> authenticate(
    std::shared_ptr<const credentials::CredentialProvider> provider, std::string expected_account,
    std::optional<std::string> hint, const char* stage);

// A child's credentials: the root's provider, with callers inside one child kept from reusing a
// token another of them has just seen refused. A child reports no signed-in account.
class ChildCredentials final : public credentials::CredentialProvider {
 public:
  explicit ChildCredentials(std::shared_ptr<const credentials::CredentialProvider> inner) : inner_(std::move(inner)) {}
  [[nodiscard]] dovek_async::Async<std::expected<credentials::AccessCredential, Error>> credential(
      std::optional<std::string> stale) const override;
  [[nodiscard]] dovek_async::Async<std::expected<void, Error>> drain() const override;
  std::optional<std::string> signed_in_account() const override { return std::nullopt; }

 private:
  std::shared_ptr<const credentials::CredentialProvider> inner_;
  // The stale token a caller is refreshing now, from whichever loop it runs on.
  mutable dovek_async::Published<std::string> pending_hint_;
};

// The first turn's text of a child.
std::string delegated_task_prompt(std::string_view task, const std::filesystem::path& root_workspace,
                                  const std::filesystem::path& workdir, std::string_view agent_id);

// A child's own memory: recall and the read tools alone, rooted at its working directory.
[[nodiscard]] std::shared_ptr<dovek_memory::runtime::MemoryRuntime> child_memory(
    const dovek_config::paths::Paths& paths, const std::filesystem::path& workdir);

struct FactoryParts {
  dovek_config::Config config;
  std::optional<dovek_config::paths::Paths> paths;  // required
  // Follows the system prompt of every child.
  std::optional<std::string> extra_instructions;
  std::shared_ptr<const credentials::CredentialProvider> credentials;
  // The root's memory; its children get memory only when it is enabled.
  std::shared_ptr<dovek_memory::runtime::MemoryRuntime> memory;
  ToolBuilder tools;
  // Copied into every child session and its transcript writer.
  bool unattended = false;
  // Runs the children's turns and blocking work; outlives the factory.
  dovek_async::Runtime* runtime = nullptr;
  std::shared_ptr<const dovek_env::Environment> environment;
  // Instruction files are read only in a trusted workspace.
  bool workspace_trusted = false;
};

class ChatAgentWorkerFactory final : public AgentWorkerFactory {
 public:
  explicit ChatAgentWorkerFactory(FactoryParts parts);
  ~ChatAgentWorkerFactory() override;

  [[nodiscard]] dovek_async::Async<std::expected<std::filesystem::path, std::string>> canonical_workdir(
      RootContext context, SpawnAgentArgs request) override;
  [[nodiscard]] dovek_async::Async<std::expected<std::unique_ptr<AgentWorker>, std::string>> create(
      ChildSpec spec) override;
  [[nodiscard]] dovek_async::Async<std::expected<void, std::string>> shutdown() override;

 private:
  struct Catalog {
    std::string account;
    std::vector<std::string> models;
  };
  [[nodiscard]] dovek_async::Async<std::expected<void, std::string>> validate_model(const RootContext& root,
                                                                                    const std::string& model);

  FactoryParts parts_;
  dovek_async::Mutex catalog_lock_;
  std::optional<Catalog> catalog_;  // guarded by catalog_lock_
};

}  // namespace dovek_runtime::subagents::runner
