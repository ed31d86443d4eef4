#pragma once

// Small builders for the JSON schemas that tools show the model. Schemas are free JSON values,
// so their keys come out in ascending byte order when written.

#include <initializer_list>
#include <string_view>

#include "formats/json_value.h"

namespace dovek_tools::schema {

using dovek_formats::json::Array;
using dovek_formats::json::Object;
using dovek_formats::json::Value;

// An array of strings, in the order given.
Value strings(std::initializer_list<std::string_view> items);

// {"additionalProperties": false, "properties": ..., "required": [...], "type": "object"};
// with `required` empty the key is left out.
Value object(Object properties, std::initializer_list<std::string_view> required);

}  // namespace dovek_tools::schema
