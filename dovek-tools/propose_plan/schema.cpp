/*
 * Builds the JSON schema of a tool with one required argument, a Markdown plan.
 */
#include "dovek-tools/propose_plan/schema.h"

#include "dovek-tools/schema.h"

namespace dovek_tools::propose_plan {

dovek_formats::json::Value ProposePlanTool::parameters_schema() {
  using namespace schema;
  // JSON Schema counts maxLength in characters, so a non-ASCII plan may exceed 65536 bytes.
  return object({{"plan", Object{{"type", "string"},
                                 {"minLength", 1},
                                 {"maxLength", 65536},
                                 {"description", "Complete self-contained implementation plan in Markdown."}}}},
                {"plan"});
}

}  // namespace dovek_tools::propose_plan
