#pragma once

// The one tool dispatch a session's engine talks to: native tools from the registry, MCP tools
// from the current MCP dispatcher, and the deferred tool search ("tool_search", "tool_call")
// over a catalog of every MCP tool and every deferred native tool. Deferred tools are not
// offered to the model and cannot be called by their own names.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dovek-mcp/refresh.h"
#include "dovek-runtime/tool_search/catalog.h"
#include "execution-contracts/dispatch.h"

namespace dovek_async {
template <class T>
class TaskHandle;
}  // namespace dovek_async
namespace dovek_tools::approval {
class ApprovalPrompter;
}  // namespace dovek_tools::approval

namespace dovek_runtime::composite {

using dovek_mcp::manager::McpManager;
using dovek_mcp::refresh::TurnIntegrations;

using dovek_execution_contracts::dispatch::ToolDispatch;
using Value = dovek_formats::json::Value;

// One generation of the MCP side: the dispatcher that runs its tools and what the catalog is
// built from.
struct McpGeneration {
  std::shared_ptr<const ToolDispatch> dispatcher;
  std::vector<tool_search::McpServerEntry> servers;
  // The manager the dispatcher runs; none for a source without one (nothing to refresh).
  std::shared_ptr<const McpManager> manager;
};

// The native definitions as their registry shares them, and which of them are deferred: the
// same list with the same marks gives the same native part of a catalog.
struct NativeTools {
  std::shared_ptr<const std::vector<dovek_execution_contracts::dispatch::ToolDefinition>> definitions;
  std::vector<bool> deferred;
};

// A catalog with the sources it was built from and what a dispatch over it offers; only read
// once built, and shared by every generation whose sources are equal.
class BuiltCatalog {
 public:
  explicit BuiltCatalog(tool_search::CatalogSources sources, NativeTools natives = {});

  const tool_search::CatalogSources& sources() const { return sources_; }
  // The list its natives were copied from, when it was built from one.
  const NativeTools& natives() const { return natives_; }
  const tool_search::ToolCatalog& catalog() const { return catalog_; }
  // The catalog of scheduled runs, without automation_update among the deferred tools; built
  // on first use.
  const tool_search::ToolCatalog& scheduled_catalog() const;
  // The tools offered to the model: the natives that are not deferred (for a scheduled run
  // without automation_update) and the search pair when anything is deferred, by name.
  const std::vector<dovek_execution_contracts::dispatch::ToolDefinition>& offered(bool scheduled) const;

 private:
  tool_search::CatalogSources sources_;
  NativeTools natives_;
  tool_search::ToolCatalog catalog_;
  mutable std::once_flag scheduled_once_;
  mutable tool_search::ToolCatalog scheduled_;
  mutable std::once_flag offered_once_[2];
  mutable std::vector<dovek_execution_contracts::dispatch::ToolDefinition> offered_[2];
};

// The catalog last built for a session's dispatches, reused while the sources stay equal:
// most turns offer what the turn before did. Any change of a native definition, of an MCP
// server's state or of its tools builds anew. Natives from the very list the last catalog was
// built from, marked alike, are not compared again.
class CatalogCache {
 public:
  std::shared_ptr<const BuiltCatalog> get(NativeTools natives, std::vector<tool_search::McpServerEntry> servers);

 private:
  std::atomic<std::shared_ptr<const BuiltCatalog>> last_;
};

struct DiscoveryState {
  explicit DiscoveryState(std::shared_ptr<const BuiltCatalog> built)
      : built(std::move(built)), catalog(this->built->catalog()), sources(this->built->sources()) {}

  std::shared_ptr<const BuiltCatalog> built;
  const tool_search::ToolCatalog& catalog;
  std::shared_ptr<const ToolDispatch> mcp;
  std::shared_ptr<const McpManager> manager;
  // What the catalogs are built from.
  const tool_search::CatalogSources& sources;

  const tool_search::ToolCatalog& scheduled_catalog() const { return built->scheduled_catalog(); }
};

// A call to run: the name and arguments that reach the target, and the generation whose
// target runs it.
struct ResolvedCall {
  std::string name;
  Value arguments;
  std::shared_ptr<const DiscoveryState> state;
};

// Copies share the tools, the MCP generations and their refreshes; what a copy approved is its
// own, so that the calls of one copy never take another's approvals.
class CompositeDispatch final : public ToolDispatch {
 public:
  using DeferredPredicate = std::function<bool(std::string_view)>;

  // Who is asked before a call that changes something; the label names the requester.
  struct ChangesApprover {
    std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> prompter;
    std::string label;
  };

  // Catalogs come from `catalogs` when given, shared with the dispatches built over it.
  CompositeDispatch(std::shared_ptr<const ToolDispatch> registry, DeferredPredicate is_deferred, McpGeneration mcp,
                    std::shared_ptr<CatalogCache> catalogs = nullptr);
  // A copy starts with no approvals of its own.
  CompositeDispatch(const CompositeDispatch& other);
  CompositeDispatch(CompositeDispatch&&) noexcept = default;
  CompositeDispatch& operator=(const CompositeDispatch&) = delete;
  CompositeDispatch& operator=(CompositeDispatch&&) = delete;

  // A copy that first puts every call its target does not call read-only to `prompter`, as a
  // tool request of `label`; a denial there ends the approval.
  CompositeDispatch asking_for_changes(std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> prompter,
                                       std::string label) const;

  // The dispatcher and catalog entries of a refreshed manager, made as the session's first
  // generation was (same approval prompter and credential fence). Without it, nothing is
  // refreshed. Set once, before the dispatch is shared.
  using Regenerate = std::function<McpGeneration(std::shared_ptr<const McpManager>)>;
  using Observer = std::function<void(std::shared_ptr<const McpManager>)>;
  void set_regenerate(Regenerate regenerate);
  // The integrations settings of the coming turns, which prepare_turn refreshes under.
  void set_turn_integrations(std::optional<TurnIntegrations> settings);

  // Swaps in a new MCP generation with its catalog, built before the swap; calls already
  // holding the old state finish with it. Then tells the observer about the new manager.
  void set_mcp(McpGeneration mcp) const;
  // Registers the callback told about every new manager; only the first registration counts.
  void observe(Observer observer) const;

  // Waits for any refresh under way, then brings the managed connectors up to date.
  dovek_async::Async<void> prepare_turn(dovek_execution_contracts::dispatch::TurnPreparation turn) const override;
  // Starts a refresh in the background. The refresh lock is taken before the task starts when
  // it is free, so a prepare_turn begun after this returns waits for this refresh.
  static dovek_async::TaskHandle<void> prewarm(std::shared_ptr<const CompositeDispatch> self,
                                               dovek_async::Executor executor,
                                               std::optional<TurnIntegrations> settings);
  // One turn refresh; the caller holds the refresh lock. Switching organizations first drops
  // the previous organization's connectors, so they are never offered under the new one.
  dovek_async::Async<void> refresh_for_turn(std::optional<TurnIntegrations> settings) const;
  std::shared_ptr<const ToolDispatch> mcp() const;
  std::shared_ptr<const DiscoveryState> state() const;

  // The pair to run, or the text of why the call cannot run.
  std::variant<ResolvedCall, std::string> resolve_call(std::string_view name, const Value& args) const;

  std::vector<dovek_execution_contracts::dispatch::ToolDefinition> definitions() const override;
  // The offered list of the current catalog itself, which lives as long as the pointer.
  std::shared_ptr<const std::vector<dovek_execution_contracts::dispatch::ToolDefinition>> shared_definitions()
      const override;
  // What a scheduled run offers and finds: the same tools over the scheduled catalog, so that
  // automation_update is neither shown nor found.
  // The scheduled catalog's list itself, as shared_definitions gives the offered one.
  std::shared_ptr<const std::vector<dovek_execution_contracts::dispatch::ToolDefinition>> scheduled_definitions() const;
  dovek_execution_contracts::outcome::ToolOutcome scheduled_search(const Value& args) const;
  bool is_read_only(std::string_view name) const override;
  bool is_read_only_call(std::string_view name, const Value& args) const override;
  bool allowed_in_mode_call(bool plan_mode, std::string_view name, const Value& args) const override;
  bool requires_exclusive_call(std::string_view name, const Value& args) const override;
  dovek_execution_contracts::dispatch::DispatchKind dispatch_kind(std::string_view name,
                                                                  const Value& args) const override;
  dovek_execution_contracts::dispatch::ToolSurface tool_surface(std::string_view name) const override;
  dovek_execution_contracts::dispatch::ToolSurface tool_surface_call(std::string_view name,
                                                                     const Value& args) const override;
  dovek_execution_contracts::dispatch::EffectiveCall effective_call(std::string_view name,
                                                                    const Value& args) const override;
  std::optional<std::string> approval_denial_message(std::string_view name, const Value& args) const override;
  // An approved call keeps what it was approved as: its dispatch runs the same tool of the same
  // generation, even when a refresh swapped the catalog in between.
  dovek_async::Async<dovek_execution_contracts::outcome::ApprovalDecision> approve(
      std::string_view call_id, std::string_view name, const Value& args,
      dovek_execution_contracts::cancel::CancelToken cancel) const override;
  dovek_async::Async<dovek_execution_contracts::outcome::ToolOutcome> dispatch(
      std::string_view call_id, std::string_view name, Value args,
      dovek_execution_contracts::cancel::CancelToken cancel,
      dovek_execution_contracts::progress::ToolChunkTx progress) const override;

 private:
  struct Shared;
  struct Approved;

  std::shared_ptr<const DiscoveryState> make_state(McpGeneration mcp) const;
  const ToolDispatch& target(const ResolvedCall& call) const;
  void install(std::shared_ptr<const McpManager> manager) const;

  std::optional<ChangesApprover> changes_approver_;
  std::shared_ptr<Shared> shared_;
  // Resolutions made by approve, taken by the dispatch of the same call id.
  std::shared_ptr<Approved> approved_;
};

}  // namespace dovek_runtime::composite
