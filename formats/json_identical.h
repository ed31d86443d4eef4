#pragma once

// Whether two values are written as the same text: equality, except that a zero of either
// sign differs from the other (they are written "0.0" and "-0.0"). A cache that hands out the
// text or size of one value for an equal other needs this, not ==.

#include "formats/json_value.h"

namespace dovek_formats::json {

bool identical(const Value& a, const Value& b);

}  // namespace dovek_formats::json
