#pragma once

// The one tool dispatch a session's engine talks to: native tools from the registry, MCP tools
// from the current MCP dispatcher, and the deferred tool search ("tool_search", "tool_call")
// over a catalog of every MCP tool and every deferred native tool. Deferred tools are not
// offered to the model and cannot be called by their own names.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "dovek-runtime/tool_search/catalog.h"
#include "execution-contracts/dispatch.h"

namespace dovek_runtime::composite {

using dovek_execution_contracts::dispatch::ToolDispatch;
using Value = dovek_formats::json::Value;

// One generation of the MCP side: the dispatcher that runs its tools and what the catalog is
// built from.
struct McpGeneration {
  std::shared_ptr<const ToolDispatch> dispatcher;
  std::vector<tool_search::McpServerEntry> servers;
};

struct DiscoveryState {
  tool_search::ToolCatalog catalog;
  std::shared_ptr<const ToolDispatch> mcp;
};

// A call to run: the name and arguments that reach the target, and the generation whose
// target runs it.
struct ResolvedCall {
  std::string name;
  Value arguments;
  std::shared_ptr<const DiscoveryState> state;
};

class CompositeDispatch final : public ToolDispatch {
 public:
  using DeferredPredicate = std::function<bool(std::string_view)>;

  CompositeDispatch(std::shared_ptr<const ToolDispatch> registry, DeferredPredicate is_deferred, McpGeneration mcp);

  // Swaps in a new MCP generation with its catalog, built before the swap; calls already
  // holding the old state finish with it.
  void set_mcp(McpGeneration mcp);
  std::shared_ptr<const ToolDispatch> mcp() const;
  std::shared_ptr<const DiscoveryState> state() const;

  // The pair to run, or the text of why the call cannot run.
  std::variant<ResolvedCall, std::string> resolve_call(std::string_view name, const Value& args) const;

  std::vector<dovek_execution_contracts::dispatch::ToolDefinition> definitions() const override;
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
  std::shared_ptr<const DiscoveryState> make_state(McpGeneration mcp) const;
  const ToolDispatch& target(const ResolvedCall& call) const;

  std::shared_ptr<const ToolDispatch> registry_;
  DeferredPredicate is_deferred_;
  mutable std::shared_mutex state_mu_;
  std::shared_ptr<const DiscoveryState> state_;
  // Resolutions made by approve, taken by the dispatch of the same call id.
  mutable std::mutex approved_mu_;
  mutable std::map<std::string, ResolvedCall, std::less<>> approved_;
};

}  // namespace dovek_runtime::composite
