#pragma once

// What the model sees of the canvas tool.

#include "mirel-core/completion/request.h"

namespace dovek_tools::canvas::tool {

struct CanvasTool {
  static mirel_core::completion::request::ToolDefinition definition();
};

}  // namespace dovek_tools::canvas::tool
