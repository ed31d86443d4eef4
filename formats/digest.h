#pragma once

#include <string>
#include <string_view>

namespace dovek_formats {

// The lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace dovek_formats
