#include "dovek-tools/service/update_plan/schema.h"

#include "dovek-tools/schema.h"

namespace dovek_tools::update_plan {

dovek_formats::json::Value UpdatePlanTool::parameters_schema() {
  return schema::parse(R"json({
  "additionalProperties": false,
  "properties": {
    "explanation": {
      "description": "Optional short note explaining why the plan changed.",
      "maxLength": 240,
      "type": "string"
    },
    "plan": {
      "description": "Complete task checklist in display order, replacing the previous checklist. An empty array clears it.",
      "items": {
        "additionalProperties": false,
        "properties": {
          "status": {
            "description": "Current status for this step.",
            "enum": [
              "pending",
              "in_progress",
              "completed"
            ],
            "type": "string"
          },
          "step": {
            "description": "One concrete task step.",
            "maxLength": 160,
            "type": "string"
          }
        },
        "required": [
          "step",
          "status"
        ],
        "type": "object"
      },
      "maxItems": 20,
      "type": "array"
    }
  },
  "required": [
    "plan"
  ],
  "type": "object"
})json");
}

}  // namespace dovek_tools::update_plan
