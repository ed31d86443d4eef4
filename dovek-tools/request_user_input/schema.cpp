/*
 * Passes on the argument schema kept by the execution contracts, so the tool holds no second copy
 * to maintain.
 */
#include "dovek-tools/request_user_input/schema.h"

#include "execution-contracts/request_user_input.h"

namespace dovek_tools::request_user_input {

dovek_formats::json::Value RequestUserInputTool::parameters_schema() {
  return dovek_execution_contracts::request_user_input::request_user_input_schema();
}

}  // namespace dovek_tools::request_user_input
