#pragma once

// Standard base64 (RFC 4648: "+" and "/", "=" padding, no line breaks).

#include <optional>
#include <string>
#include <string_view>

namespace dovek_formats {

// Appends the encoding of `bytes` to `out`.
void append_base64(std::string& out, std::string_view bytes);

// base64url without padding (RFC 4648 section 5); nothing on a padding character, a character
// outside the alphabet or non-zero trailing bits.
std::optional<std::string> decode_base64url(std::string_view in);

}  // namespace dovek_formats
