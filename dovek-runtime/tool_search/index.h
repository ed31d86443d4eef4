#pragma once

// The normalised text of a tool's document: alphanumeric characters (ASCII letters lowered),
// everything else a space, at most 32,768 bytes.

#include <cstddef>
#include <string>
#include <string_view>

#include "formats/json_value.h"

namespace dovek_runtime::tool_search::index {

inline constexpr size_t kMaxDocumentBytes = 32768;

// False when the limit stopped the text; what fitted stays.
bool append_normalized_text(std::string& document, std::string_view text);

// Property names of nested "properties" objects within 33 levels and 1,000 visited values.
bool append_schema_terms(const dovek_formats::json::Value& value, std::string& document, size_t depth, size_t& visited);

// `text` normalised with no length limit.
std::string normalized(std::string_view text);

}  // namespace dovek_runtime::tool_search::index
