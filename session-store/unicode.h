#pragma once

// The few Unicode rules the store applies to titles: scalar values and the White_Space property.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace dovek_session_store::unicode {

bool is_white_space(char32_t c);

struct Scalar {
  char32_t c;
  size_t begin, end;  // byte span
};

// The scalar values of well-formed UTF-8; nothing for malformed text.
std::optional<std::vector<Scalar>> decode(std::string_view s);

}  // namespace dovek_session_store::unicode
