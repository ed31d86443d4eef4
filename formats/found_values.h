#pragma once

// Reader messages that are safe to show whatever the input held.

#include <string>
#include <string_view>

namespace dovek_formats {

// A reader's message with the values it names ("string \"...\"", "integer `7`") cut down to their
// kind ("string", "integer"): a token that stood where another type belongs never reaches a log
// or a report.
std::string without_found_values(std::string_view message);

}  // namespace dovek_formats
