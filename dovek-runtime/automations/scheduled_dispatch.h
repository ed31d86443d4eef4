#pragma once

// The tools of a scheduled automation run: the session's own dispatch without automation_update,
// so that an automation can neither create, change nor remove automations. The tool list and the
// tool search of the run are built without it, and every call of it is refused.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "execution-contracts/dispatch.h"

namespace dovek_runtime::composite {
class CompositeDispatch;
}

namespace dovek_runtime::automations {

inline constexpr std::string_view kScheduledRefusal = "automation_update is disabled during scheduled runs";

class ScheduledDispatch final : public dovek_execution_contracts::dispatch::ToolDispatch {
 public:
  using ToolDispatch = dovek_execution_contracts::dispatch::ToolDispatch;
  using Value = dovek_formats::json::Value;

  explicit ScheduledDispatch(std::shared_ptr<const ToolDispatch> inner);

  dovek_async::Async<void> prepare_turn(dovek_execution_contracts::dispatch::TurnPreparation turn) const override;
  std::vector<dovek_execution_contracts::dispatch::ToolDefinition> definitions() const override;
  // The scheduled catalog's own list, not a copy, when the inner dispatch has one: a turn's
  // requests then share it, as they share a plain session's.
  std::shared_ptr<const std::vector<dovek_execution_contracts::dispatch::ToolDefinition>> shared_definitions()
      const override;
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
  dovek_async::Async<dovek_execution_contracts::outcome::ApprovalDecision> approve(
      std::string_view call_id, std::string_view name, const Value& args,
      dovek_execution_contracts::cancel::CancelToken cancel) const override;
  dovek_async::Async<dovek_execution_contracts::outcome::ToolOutcome> dispatch(
      std::string_view call_id, std::string_view name, Value args,
      dovek_execution_contracts::cancel::CancelToken cancel,
      dovek_execution_contracts::progress::ToolChunkTx progress) const override;

 private:
  // Its own name, or the tool a tool_call resolves to; an unresolved call does not count.
  bool is_automation_update(std::string_view name, const Value& args) const;

  std::shared_ptr<const ToolDispatch> inner_;
  // `inner_` itself when it is the composite dispatch with deferred tools.
  std::shared_ptr<const composite::CompositeDispatch> composite_;
};

}  // namespace dovek_runtime::automations
