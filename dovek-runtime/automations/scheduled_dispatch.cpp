/*
 * Wraps another dispatch and passes work through to it, stepping in where automation_update could
 * be listed, found, approved or run. The constructor notes once whether the inner dispatch is the
 * composite one; if so, the tool list and tool_search answer from the composite's scheduled
 * catalog, otherwise the inner list is filtered here. Checks that have the arguments go through
 * is_automation_update, which also catches a call wrapped in another tool. Approval and dispatch
 * each make that check themselves, so a refusal does not depend on approval having been asked for
 * first.
 */
#include "dovek-runtime/automations/scheduled_dispatch.h"

#include <algorithm>

#include "async/awaitable.h"
#include "dovek-runtime/composite/session_dispatch.h"

namespace dovek_runtime::automations {

using dovek_execution_contracts::dispatch::DispatchKind;
using dovek_execution_contracts::dispatch::EffectiveCall;
using dovek_execution_contracts::dispatch::ToolDefinition;
using dovek_execution_contracts::dispatch::ToolSurface;
using dovek_execution_contracts::outcome::ApprovalDecision;
using dovek_execution_contracts::outcome::ToolOutcome;

namespace {
constexpr std::string_view kAutomationUpdate = "automation_update";
}

// The cast reads the member inner_, not the parameter, which has already been moved from; this
// relies on inner_ being declared before composite_. For a dispatch of another type composite_
// stays null. inner must not be null, since the methods dereference it unchecked.
ScheduledDispatch::ScheduledDispatch(std::shared_ptr<const ToolDispatch> inner)
    : inner_(std::move(inner)), composite_(std::dynamic_pointer_cast<const composite::CompositeDispatch>(inner_)) {}

bool ScheduledDispatch::is_automation_update(std::string_view name, const Value& args) const {
  // The plain name is compared first, so inner is asked only for other names. A tool_call with
  // {"name":"automation_update"} fails the first test and is caught by the second, through its
  // resolved name.
  return name == kAutomationUpdate || inner_->effective_call(name, args).name == kAutomationUpdate;
}

dovek_async::Async<void> ScheduledDispatch::prepare_turn(
    dovek_execution_contracts::dispatch::TurnPreparation turn) const {
  auto op = inner_->prepare_turn(std::move(turn));
  co_await std::move(op);
}

std::vector<ToolDefinition> ScheduledDispatch::definitions() const {
  // Copies the shared list; callers that want to avoid the copy use shared_definitions.
  if (composite_) return *composite_->scheduled_definitions();
  auto out = inner_->definitions();
  std::erase_if(out, [](const ToolDefinition& d) { return d.name == kAutomationUpdate; });
  return out;
}

std::shared_ptr<const std::vector<ToolDefinition>> ScheduledDispatch::shared_definitions() const {
  if (composite_) return composite_->scheduled_definitions();
  return ToolDispatch::shared_definitions();
}

// There are no arguments to resolve here, so a wrapped call can be recognised only by
// is_read_only_call.
bool ScheduledDispatch::is_read_only(std::string_view name) const {
  return name != kAutomationUpdate && inner_->is_read_only(name);
}

bool ScheduledDispatch::is_read_only_call(std::string_view name, const Value& args) const {
  return !is_automation_update(name, args) && inner_->is_read_only_call(name, args);
}

bool ScheduledDispatch::allowed_in_mode_call(bool plan_mode, std::string_view name, const Value& args) const {
  return inner_->allowed_in_mode_call(plan_mode, name, args);
}

bool ScheduledDispatch::requires_exclusive_call(std::string_view name, const Value& args) const {
  return inner_->requires_exclusive_call(name, args);
}

DispatchKind ScheduledDispatch::dispatch_kind(std::string_view name, const Value& args) const {
  return inner_->dispatch_kind(name, args);
}

ToolSurface ScheduledDispatch::tool_surface(std::string_view name) const { return inner_->tool_surface(name); }

ToolSurface ScheduledDispatch::tool_surface_call(std::string_view name, const Value& args) const {
  return inner_->tool_surface_call(name, args);
}

EffectiveCall ScheduledDispatch::effective_call(std::string_view name, const Value& args) const {
  return inner_->effective_call(name, args);
}

std::optional<std::string> ScheduledDispatch::approval_denial_message(std::string_view name, const Value& args) const {
  if (is_automation_update(name, args)) return std::string(kScheduledRefusal);
  return inner_->approval_denial_message(name, args);
}

// call_id, name and args are views and a reference, which the coroutine does not copy: the caller
// must keep them alive until the result arrives.
dovek_async::Async<ApprovalDecision> ScheduledDispatch::approve(
    std::string_view call_id, std::string_view name, const Value& args,
    dovek_execution_contracts::cancel::CancelToken cancel) const {
  // Denied without consulting inner, so its approval process never starts for this tool.
  if (is_automation_update(name, args)) co_return ApprovalDecision::Deny;
  auto op = inner_->approve(call_id, name, args, std::move(cancel));
  co_return co_await std::move(op);
}

dovek_async::Async<ToolOutcome> ScheduledDispatch::dispatch(
    std::string_view call_id, std::string_view name, Value args, dovek_execution_contracts::cancel::CancelToken cancel,
    dovek_execution_contracts::progress::ToolChunkTx progress) const {
  // Cancellation is tested before the refusal, so a cancelled automation_update call reports the
  // cancellation.
  if (cancel.is_cancelled()) co_return ToolOutcome::error("(cancelled by user)");
  // The inner search could still reveal automation_update, so the composite's scheduled search
  // answers instead.
  if (name == "tool_search" && composite_) co_return composite_->scheduled_search(args);
  // Has to come before the forwarding below, which moves args away.
  if (is_automation_update(name, args)) co_return ToolOutcome::error(std::string(kScheduledRefusal));
  auto op = inner_->dispatch(call_id, name, std::move(args), std::move(cancel), std::move(progress));
  co_return co_await std::move(op);
}

}  // namespace dovek_runtime::automations
