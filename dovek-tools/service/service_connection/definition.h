#pragma once

// What the model sees of request_service_connection.

#include "mirel-core/completion/request.h"

namespace dovek_tools::service_connection {

mirel_core::completion::request::ToolDefinition definition();

}  // namespace dovek_tools::service_connection
