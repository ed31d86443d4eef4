/*
 * Adapts the plan proposal to the tool interface: decoded arguments are validated, and the call
 * answers with either the validation error or a fixed acknowledgement, keeping and forwarding
 * nothing itself.
 */
#include "dovek-tools/service/propose_plan/tool.h"

#include "async/awaitable.h"
#include "dovek-tools/service/plan_tools.h"
#include "dovek-tools/service/propose_plan/schema.h"
#include "mirel-core/tool_adapter.h"

namespace dovek_tools::propose_plan {

namespace {

using dovek_execution_contracts::proposed_plan::ProposedPlan;

struct ProposePlanCall {
  static constexpr std::string_view kName = propose_plan::kName;
  using Args = ProposedPlan;
  using Output = std::string;
  using Error = ProposePlanToolError;

  // Held by value, so definition() can hand out a copy and ignore the string it is passed.
  mirel_core::completion::request::ToolDefinition def;

  dovek_async::Async<mirel_core::completion::request::ToolDefinition> definition(std::string) const { co_return def; }
  [[nodiscard]] dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    // The result of validate is set when the plan is refused, so the false branch is the good case
    // and leads to kSubmitted.
    if (auto invalid = ProposedPlan::validate(args)) co_return std::unexpected(Error{std::move(*invalid)});
    co_return std::string(kSubmitted);
  }
};

}  // namespace

std::shared_ptr<const mirel_core::tool::ToolDyn> tool(mirel_core::completion::request::ToolDefinition definition) {
  return std::make_shared<mirel_core::tool::ToolAdapter<ProposePlanCall>>(ProposePlanCall{std::move(definition)});
}

}  // namespace dovek_tools::propose_plan
