#pragma once

// A JSON schema written out as text beside its tool, for a tool whose arguments have no record
// description to build it from (formats/json_schema.h builds the others). Parsed into a fresh
// value on every request; written back, its keys come out in ascending byte order.

#include <string_view>

#include "formats/json_value.h"

namespace dovek_tools::schema {

// Parses a schema text of this program's own; a broken text is a programming fault.
dovek_formats::json::Value parse(std::string_view text);

}  // namespace dovek_tools::schema
