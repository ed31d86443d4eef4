#pragma once

// A child's result text as the coordinator keeps it: at most 32,768 bytes, a longer text keeping
// its beginning and end around a marker that counts the bytes left out.

#include <string>

namespace dovek_runtime::subagents::result {

[[nodiscard]] std::string bounded(std::string text);

}  // namespace dovek_runtime::subagents::result
