#include "dovek-tools/service/propose_plan/schema.h"

#include "dovek-tools/schema.h"

namespace dovek_tools::propose_plan {

dovek_formats::json::Value ProposePlanTool::parameters_schema() {
  return schema::parse(R"json({
  "additionalProperties": false,
  "properties": {
    "plan": {
      "description": "Complete self-contained implementation plan in Markdown.",
      "maxLength": 65536,
      "minLength": 1,
      "type": "string"
    }
  },
  "required": [
    "plan"
  ],
  "type": "object"
})json");
}

}  // namespace dovek_tools::propose_plan
