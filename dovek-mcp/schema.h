#pragma once

// The plain form of an MCP tool's input schema that the model is given: local references
// inlined under a budget, keywords the model does not need removed, object and array schemas
// completed, and the top level always an object schema.

#include "formats/json_value.h"

namespace dovek_mcp::schema {

dovek_formats::json::Value normalize_input_schema(dovek_formats::json::Object input);

}  // namespace dovek_mcp::schema
