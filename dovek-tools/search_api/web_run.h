#pragma once

// The web_run tool as the model sees it.

#include <string_view>

#include "dovek-tools/search_api/args.h"
#include "mirel-core/completion/request.h"

namespace dovek_tools::search_api {

class WebRunTool {
 public:
  static std::string_view description();
  static mirel_core::completion::request::ToolDefinition definition();
};

}  // namespace dovek_tools::search_api
