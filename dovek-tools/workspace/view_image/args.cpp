#include "dovek-tools/workspace/view_image/args.h"

#include "dovek-tools/codec_support.h"
#include "dovek-tools/schema.h"
#include "formats/record.h"

namespace dovek_tools::view_image {

constexpr auto describe(dovek_formats::tag_t<ViewImageArgs>) {
  using namespace dovek_formats;
  return record<ViewImageArgs>("ViewImageArgs", req("path", &ViewImageArgs::path));
}

dovek_formats::json::Value ViewImageTool::parameters_schema() {
  return schema::parse(R"json({
  "additionalProperties": false,
  "properties": {
    "path": {
      "description": "Local image path (workspace-relative, absolute, or ~/...).",
      "type": "string"
    }
  },
  "required": [
    "path"
  ],
  "type": "object"
})json");
}

}  // namespace dovek_tools::view_image

DOVEK_DEFINE_RECORD_CODEC(dovek_tools::view_image::ViewImageArgs);
