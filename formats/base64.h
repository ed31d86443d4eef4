#pragma once

// Standard base64 (RFC 4648: "+" and "/", "=" padding, no line breaks).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dovek_formats {

// Appends the encoding of `bytes` to `out`.
void append_base64(std::string& out, std::string_view bytes);

// base64url without padding (RFC 4648 section 5).
std::string encode_base64url(std::string_view bytes);

// Decodes base64url without padding; nothing on a padding character, a character
// outside the alphabet or non-zero trailing bits.
std::optional<std::string> decode_base64url(std::string_view in);

}  // namespace dovek_formats

namespace dovek_formats::base64 {

std::string encode(std::string_view bytes);

// Strict: length a multiple of 4, padding only at the end (at most two), alphabet characters
// only, no white space, and no stray bits in the last character. Nothing on any violation.
std::optional<std::string> decode(std::string_view text);

// The decoded size of a payload judged by its length and trailing "=" alone, without decoding:
// length / 4 * 3 minus the trailing padding, floored at 0.
size_t decoded_size_estimate(std::string_view text);

}  // namespace dovek_formats::base64
