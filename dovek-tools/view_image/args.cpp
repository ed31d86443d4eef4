#include "dovek-tools/view_image/args.h"

#include "dovek-tools/codec_support.h"
#include "dovek-tools/schema.h"

namespace dovek_tools::view_image {

constexpr auto describe(dovek_formats::tag_t<ViewImageArgs>) {
  using namespace dovek_formats;
  return record<ViewImageArgs>("ViewImageArgs", req("path", &ViewImageArgs::path));
}

dovek_formats::json::Value ViewImageTool::parameters_schema() {
  using namespace schema;
  return object({{"path", Object{{"type", "string"},
                                 {"description", "Local image path (workspace-relative, absolute, or ~/...)."}}}},
                {"path"});
}

}  // namespace dovek_tools::view_image

DOVEK_DEFINE_RECORD_CODEC(dovek_tools::view_image::ViewImageArgs);
