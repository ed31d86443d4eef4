#pragma once

// Standard base64 (RFC 4648: "+" and "/", "=" padding, no line breaks).

#include <string>
#include <string_view>

namespace dovek_formats {

// Appends the encoding of `bytes` to `out`.
void append_base64(std::string& out, std::string_view bytes);

}  // namespace dovek_formats
