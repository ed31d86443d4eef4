#include "dovek-tools/service/update_plan/schema.h"

#include "execution-contracts/plans.h"

namespace dovek_tools::update_plan {

dovek_formats::json::Value UpdatePlanTool::parameters_schema() {
  return dovek_execution_contracts::plans::plan_update_schema();
}

}  // namespace dovek_tools::update_plan
