#pragma once

// Unicode character classes beyond white space.

namespace dovek_text {

// Alphabetic or numeric (general categories Nd, Nl and No).
bool is_alphanumeric(char32_t c);

}  // namespace dovek_text
