/*
 * Describes image_gen to the model by its name, a text with the rules of use and the schema of its
 * arguments.
 */
#include "dovek-tools/service/image_gen/definition.h"

#include "dovek-tools/service/image_gen/receipt.h"

namespace dovek_tools::image_gen {

// The text spells out argument names such as output_path and recover_operation_id, while the
// schema comes from args_schema(), so a renamed argument has to change in both.
mirel_core::completion::request::ToolDefinition definition() {
  return {"image_gen",
          "Generate or edit one image and save it to a new local PNG/JPEG file. Supply a detailed prompt, "
          "output_path and optional aspect_ratio and up to five reference_image_paths. Inspect references with "
          "view_image first. Local references are uploaded to your organization Storage. Generation is billed. Never "
          "retry failed or interrupted generation as a new request: use recover_operation_id alone to recover the "
          "original operation without regenerating. After saving, use view_image to inspect the result.",
          args_schema()};
}

}  // namespace dovek_tools::image_gen
