#include "dovek-tools/workspace/view_image/args.h"

#include "dovek-tools/codec_support.h"
#include "formats/json_schema.h"
#include "formats/record.h"

namespace dovek_tools::view_image {

constexpr auto describe(dovek_formats::tag_t<ViewImageArgs>) {
  using namespace dovek_formats;
  return record<ViewImageArgs>(
      "ViewImageArgs", req("path", &ViewImageArgs::path)
                           .with({.description = "Local image path (workspace-relative, absolute, or ~/...)."}));
}

dovek_formats::json::Value ViewImageTool::parameters_schema() { return dovek_formats::json_schema<ViewImageArgs>(); }

}  // namespace dovek_tools::view_image

DOVEK_DEFINE_RECORD_CODEC(dovek_tools::view_image::ViewImageArgs);
