#pragma once

// The one-line preview of a tool call's arguments that front ends print.

#include <string>

#include "formats/json_value.h"

namespace dovek_core::events {

// A string as itself, an object as "key: value" pieces in key order, anything else as compact
// JSON; line breaks become spaces; at most 200 characters, then "…".
std::string args_preview(const dovek_formats::json::Value& args);

}  // namespace dovek_core::events
