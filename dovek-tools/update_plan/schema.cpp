#include "dovek-tools/update_plan/schema.h"

#include "dovek-tools/schema.h"

namespace dovek_tools::update_plan {

dovek_formats::json::Value UpdatePlanTool::parameters_schema() {
  using namespace schema;
  Value item = object(
      {
          {"status", Object{{"type", "string"},
                            {"enum", strings({"pending", "in_progress", "completed"})},
                            {"description", "Current status for this step."}}},
          {"step", Object{{"type", "string"}, {"maxLength", 160}, {"description", "One concrete task step."}}},
      },
      {"step", "status"});
  return object(
      {
          {"explanation", Object{{"type", "string"},
                                 {"maxLength", 240},
                                 {"description", "Optional short note explaining why the plan changed."}}},
          {"plan",
           Object{{"type", "array"},
                  {"maxItems", 20},
                  {"description",
                   "Complete task checklist in display order, replacing the previous checklist. An empty array clears "
                   "it."},
                  {"items", std::move(item)}}},
      },
      {"plan"});
}

}  // namespace dovek_tools::update_plan
