#pragma once

// The JSON schemas that tools show the model are written out as JSON text beside each tool and
// parsed into a fresh value on every request; written back, their keys come out in ascending
// byte order.

#include <string_view>

#include "formats/json_value.h"

namespace dovek_tools::schema {

// Parses a schema text of this program's own; a broken text is a programming fault.
dovek_formats::json::Value parse(std::string_view text);

}  // namespace dovek_tools::schema
