/*
 * Declares the argument record of the service connection tool, its codec, and the function that
 * builds the definition shown to the model.
 */
#pragma once

// What the model sees of request_service_connection.

#include <string>

#include "formats/codec_fwd.h"
#include "mirel-core/completion/request.h"

namespace dovek_tools::service_connection {

struct RequestServiceConnectionArgs {
  std::string service_id;
  std::string reason;
  friend bool operator==(const RequestServiceConnectionArgs&, const RequestServiceConnectionArgs&) = default;
};

mirel_core::completion::request::ToolDefinition definition();

}  // namespace dovek_tools::service_connection

DOVEK_DECLARE_CODEC(dovek_tools::service_connection::RequestServiceConnectionArgs);
