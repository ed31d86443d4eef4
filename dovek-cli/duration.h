#pragma once

// The duration syntax of the command line: a positive whole number with an optional unit of
// seconds, minutes or hours ("60", "30s", "2m", "1hrs").

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora {

// Whole seconds, or the message that the parser shows for the option.
[[nodiscard]] std::expected<uint64_t, std::string> parse_duration(std::string_view text);

}  // namespace velmora
