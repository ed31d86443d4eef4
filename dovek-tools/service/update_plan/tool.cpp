#include "dovek-tools/service/update_plan/tool.h"

#include "async/awaitable.h"
#include "dovek-tools/service/plan_tools.h"
#include "dovek-tools/service/update_plan/schema.h"
#include "mirel-core/tool_adapter.h"

namespace dovek_tools::update_plan {

namespace {

using dovek_execution_contracts::plans::PlanUpdate;

struct UpdatePlanCall {
  static constexpr std::string_view kName = update_plan::kName;
  using Args = PlanUpdate;
  using Output = std::string;
  using Error = UpdatePlanToolError;

  mirel_core::completion::request::ToolDefinition def;

  dovek_async::Async<mirel_core::completion::request::ToolDefinition> definition(std::string) const { co_return def; }
  [[nodiscard]] dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    auto normalized = PlanUpdate::normalized_for_display(std::move(args));
    if (!normalized) co_return std::unexpected(Error{std::move(normalized.error())});
    co_return std::string(kUpdated);
  }
};

}  // namespace

std::shared_ptr<const mirel_core::tool::ToolDyn> tool(mirel_core::completion::request::ToolDefinition definition) {
  return std::make_shared<mirel_core::tool::ToolAdapter<UpdatePlanCall>>(UpdatePlanCall{std::move(definition)});
}

}  // namespace dovek_tools::update_plan
