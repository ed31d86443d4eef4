/*
 * Passes on the schema of the execution contracts, so no second copy has to be kept here.
 */
#include "dovek-tools/service/propose_plan/schema.h"

#include "execution-contracts/proposed_plan.h"

namespace dovek_tools::propose_plan {

dovek_formats::json::Value ProposePlanTool::parameters_schema() {
  return dovek_execution_contracts::proposed_plan::proposed_plan_schema();
}

}  // namespace dovek_tools::propose_plan
