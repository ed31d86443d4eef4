#pragma once

// What the model sees of image_gen.

#include "mirel-core/completion/request.h"

namespace dovek_tools::image_gen {

mirel_core::completion::request::ToolDefinition definition();

}  // namespace dovek_tools::image_gen
