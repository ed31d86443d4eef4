#pragma once

// The native tools of one session: one factory per tool name, and the session's tool context
// from which the factories build a fresh tool object for every call.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dovek-tools/path_policy.h"
#include "dovek-tools/shared_list.h"
#include "execution-contracts/dispatch.h"
#include "mirel-core/tool.h"

// Session services that later subsystems provide; the registry only passes them on.
namespace dovek_cron::store {
class SessionCronStore;
}
namespace dovek_memory::runtime {
class MemoryRuntime;
}
namespace dovek_env {
class Environment;
}
namespace dovek_tools::search_api {
class SearchBackend;
}
namespace dovek_tools::read_file {
class ReadFileCache;
}
namespace dovek_tools::shell_process {
class ShellProcessManager;
}
namespace dovek_tools::canvas {
class CanvasManager;
}
namespace dovek_tools::plugin_management {
class PluginManagement;
}
namespace dovek_tools::image_gen::backend {
struct Service;
}
namespace dovek_tools::agents {
class AgentRuntime;
}
namespace dovek_tools::root_messaging {
class RootAgentMessenger;
}
namespace dovek_tools::megaplan {
class MegaplanLauncher;
}
namespace dovek_tools::megareview {
class MegareviewLauncher;
}
namespace dovek_tools::request_user_input {
class UserInputPrompter;
}

namespace dovek_tools::registry {

using dovek_execution_contracts::cancel::CancelToken;
using dovek_execution_contracts::dispatch::ToolSurface;
using dovek_execution_contracts::outcome::ToolImage;
using dovek_execution_contracts::outcome::ToolOutcome;
using dovek_execution_contracts::outcome::ToolOutcomeEvent;
using dovek_execution_contracts::progress::ToolChunkTx;
using dovek_formats::json::Value;
using mirel_core::completion::request::ToolDefinition;
using mirel_core::tool::ToolDyn;

// The skill settings read_skill loads with.
struct SkillCatalog {
  // The user's skills folder.
  std::filesystem::path dir;
  // The project skill folders, searched first; a skill found in one is shown as a block.
  std::vector<std::filesystem::path> roots;
  // The skills the configuration turns off, by name.
  std::vector<std::string> disabled;
  bool enabled = false;
};

// The local offset from UTC that schedules are computed in; UTC when the system cannot tell it.
struct LocalOffset {
  int8_t hours = 0, minutes = 0, seconds = 0;  // each with the sign of the whole

  // Whole seconds east of UTC; none, or an offset beyond 25:59:59 either way, gives UTC.
  static constexpr LocalOffset from_seconds(std::optional<int32_t> total) {
    if (!total || *total < -93599 || *total > 93599) return {};
    int32_t t = *total;
    return {static_cast<int8_t>(t / 3600), static_cast<int8_t>(t % 3600 / 60), static_cast<int8_t>(t % 60)};
  }
  constexpr int32_t total_seconds() const { return hours * 3600 + minutes * 60 + seconds; }
  friend bool operator==(const LocalOffset&, const LocalOffset&) = default;
};

// The automation flag set when the session runs under an active terminal interface.
inline constexpr size_t kHasTuiSession = 0;

// The read-only bundle of session services, made once per session and never changed.
// Hands blocking work (a directory walk) to the runtime's blocking pool.
using BlockingPost = std::function<void(std::function<void()>)>;

struct ToolContext {
  std::filesystem::path workspace_root;
  // The environment the program started with; without it, the one taken at first use.
  std::shared_ptr<const dovek_env::Environment> environment;
  // Where find and list_dir walk; without it each walk gets a thread of its own.
  BlockingPost blocking;
  // The home directory of the environment snapshot, for "~/" paths.
  std::optional<std::filesystem::path> home;
  // The program's state root: its credential files are fenced from the read-only tools.
  std::optional<std::filesystem::path> state_root;
  SkillCatalog skills;
  std::filesystem::path cron_jobs_file;
  // The session's own automations, never written to disk.
  std::shared_ptr<dovek_cron::store::SessionCronStore> cron_store;
  CancelToken cancel;
  std::shared_ptr<const request_user_input::UserInputPrompter> user_input;
  std::shared_ptr<search_api::SearchBackend> search_backend;
  std::shared_ptr<read_file::ReadFileCache> read_file_cache;
  std::shared_ptr<shell_process::ShellProcessManager> shell_processes;
  std::shared_ptr<canvas::CanvasManager> canvas_manager;
  // The session's plugin management; none without a signed-in account.
  std::shared_ptr<const plugin_management::PluginManagement> plugins;
  // The image backend; none when the session has no signed-in image service.
  std::shared_ptr<const image_gen::backend::Service> image_service;
  std::shared_ptr<dovek_memory::runtime::MemoryRuntime> memory;
  std::shared_ptr<const agents::AgentRuntime> agents;
  std::shared_ptr<const root_messaging::RootAgentMessenger> root_messenger;
  // The launchers of cloud runs and reviews; only the main interactive session has them.
  std::shared_ptr<const megaplan::MegaplanLauncher> remote_runs;
  std::shared_ptr<const megareview::MegareviewLauncher> reviews;
  bool automation_enabled = false;
  // Handed to the automation tool unchanged: [kHasTuiSession] lets it keep session-only
  // automations; the other three are unused.
  std::array<bool, 4> automation_flags{};
  LocalOffset local_offset;
  // The text that web_run takes along.
  std::string web_context;
};

// What one call collects while it runs: the paths its tool resolved and the images it made.
class ToolCallArtifacts {
 public:
  explicit ToolCallArtifacts(std::string call_id)
      : call_id_(std::move(call_id)),
        paths_(std::make_shared<shared_list::SharedList<std::filesystem::path>>()),
        images_(std::make_shared<shared_list::SharedList<ToolImage>>()) {}

  const std::string& call_id() const { return call_id_; }
  const path_policy::PathRecorder& touched_paths() const { return paths_; }
  const std::shared_ptr<shared_list::SharedList<ToolImage>>& images() const { return images_; }
  // Empties both lists: (touched paths, images).
  std::pair<std::vector<std::filesystem::path>, std::vector<ToolImage>> take() const {
    auto p = paths_->take();
    return {std::move(p), images_->take()};
  }

 private:
  std::string call_id_;
  path_policy::PathRecorder paths_;
  std::shared_ptr<shared_list::SharedList<ToolImage>> images_;
};

// One native tool: describes it, answers the registry's questions about a call, builds a fresh
// tool object per call and shapes the tool's result text into an outcome. Immutable.
class ToolFactory {
 public:
  virtual ~ToolFactory() = default;

  virtual ToolSurface tool_surface() const { return dovek_execution_contracts::dispatch::kOrdinarySurface; }
  // The same for as long as the factory lives: registries share what their factories give.
  virtual ToolDefinition definition() const = 0;
  // A tool that reports no progress drops `progress` at once.
  virtual std::shared_ptr<const ToolDyn> build(const ToolContext& ctx, ToolChunkTx progress,
                                               const ToolCallArtifacts& artifacts) const = 0;
  virtual bool is_read_only() const = 0;
  virtual bool is_read_only_call(const Value&) const { return is_read_only(); }
  virtual bool allowed_in_mode_call(bool plan_mode, const Value& args) const {
    return !plan_mode || is_read_only_call(args);
  }
  virtual bool requires_exclusive_call(const Value& args) const { return !is_read_only_call(args); }
  // Asked only after a successful call.
  virtual std::optional<ToolOutcomeEvent> outcome_event(const Value&) const { return std::nullopt; }
  virtual std::vector<std::string> committed_changes(std::string_view) const { return {}; }
  virtual std::optional<std::string> model_content(std::string_view) const { return std::nullopt; }
  virtual ToolOutcome successful_outcome(std::string output) const { return ToolOutcome::ok(std::move(output)); }
};

class ToolRegistry final : public dovek_execution_contracts::dispatch::ToolDispatch {
 public:
  using FactoryMap = std::unordered_map<std::string, std::shared_ptr<const ToolFactory>>;

  // A registry with no factories.
  explicit ToolRegistry(std::shared_ptr<const ToolContext> context);
  // The factories and credential fence of `tools` over another context.
  ToolRegistry(const ToolRegistry& tools, std::shared_ptr<const ToolContext> context);
  // The default native tools, in registration order under their conditions; fails only when
  // the workspace root cannot be canonicalised. Defined beside the factories of the built-in
  // tools (dovek-tools/builtin/, which its callers link): the framework sees none of the tools.
  [[nodiscard]] static std::expected<ToolRegistry, path_policy::PathError> with_default_tools(
      std::shared_ptr<const ToolContext> context);

  // Replaces a factory of the same name. Only while the registry is being assembled.
  void insert(std::string name, std::shared_ptr<const ToolFactory> factory);
  const FactoryMap& factories() const { return factories_; }
  // A tool reached only through tool search: one the registry holds whose name is on the fixed
  // list of deferred tools.
  bool is_deferred(std::string_view name) const;
  const ToolContext& context() const { return *context_; }
  // The credential files of the context's state root, resolved once when the default tools
  // were made; none for a registry made otherwise or without a state root.
  const std::shared_ptr<const path_policy::CredentialFence>& credential_fence() const { return fence_; }

  std::vector<ToolDefinition> definitions() const override;
  // Built once for a set of factories, and shared by the registries made over it with another
  // context (a turn's copy).
  std::shared_ptr<const std::vector<ToolDefinition>> shared_definitions() const override;
  bool is_read_only(std::string_view name) const override;
  bool is_read_only_call(std::string_view name, const Value& args) const override;
  bool allowed_in_mode_call(bool plan_mode, std::string_view name, const Value& args) const override;
  bool requires_exclusive_call(std::string_view name, const Value& args) const override;
  ToolSurface tool_surface(std::string_view name) const override;
  // Approves every call at once: the registry asks nobody. Interactive sessions put mutating
  // calls to a person in the dispatch that wraps the registry.
  dovek_async::Async<dovek_execution_contracts::outcome::ApprovalDecision> approve(std::string_view call_id,
                                                                                   std::string_view name,
                                                                                   const Value& args,
                                                                                   CancelToken cancel) const override;
  dovek_async::Async<ToolOutcome> dispatch(std::string_view call_id, std::string_view name, Value args,
                                           CancelToken cancel, ToolChunkTx progress) const override;

 private:
  const ToolFactory* find(std::string_view name) const;
  std::shared_ptr<const ToolContext> context_;
  FactoryMap factories_;
  std::shared_ptr<const path_policy::CredentialFence> fence_;
  // The definitions of exactly these factories, built on first use; an insert starts a new one.
  struct Definitions;
  std::shared_ptr<Definitions> definitions_;
};

}  // namespace dovek_tools::registry
