#include "dovek-tools/service/image_gen/definition.h"

#include "dovek-tools/schema.h"

namespace dovek_tools::image_gen {

mirel_core::completion::request::ToolDefinition definition() {
  return {"image_gen",
          "Generate or edit one image and save it to a new local PNG/JPEG file. Supply a detailed prompt, "
          "output_path and optional aspect_ratio and up to five reference_image_paths. Inspect references with "
          "view_image first. Local references are uploaded to your organization Storage. Generation is billed. Never "
          "retry failed or interrupted generation as a new request: use recover_operation_id alone to recover the "
          "original operation without regenerating. After saving, use view_image to inspect the result.",
          schema::parse(R"json({
  "additionalProperties": false,
  "properties": {
    "aspect_ratio": {
      "enum": [null, "4:5", "1:1", "2:3", "3:2", "3:4", "4:3", "5:4", "9:16", "16:9", "21:9"],
      "type": ["string", "null"]
    },
    "output_path": {
      "description": "New descriptive .png, .jpg or .jpeg file. Existing files are never overwritten.",
      "type": ["string", "null"]
    },
    "prompt": {"maxLength": 5000, "minLength": 1, "type": ["string", "null"]},
    "recover_operation_id": {
      "description": "Use null for new generation. For recovery, use the UUID reported by an earlier operation, with prompt, output_path and aspect_ratio null and reference_image_paths empty. Never invent an ID.",
      "type": ["string", "null"]
    },
    "reference_image_paths": {"items": {"type": "string"}, "maxItems": 5, "type": "array"}
  },
  "required": ["prompt", "output_path", "aspect_ratio", "reference_image_paths", "recover_operation_id"],
  "type": "object"
})json")};
}

}  // namespace dovek_tools::image_gen
