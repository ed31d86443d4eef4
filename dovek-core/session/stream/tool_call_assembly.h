#pragma once

// Complete tool calls from the fragments a stream delivered.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mirel-core/completion/message.h"

namespace dovek_core::session::convert {

struct PartialToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  friend bool operator==(const PartialToolCall&, const PartialToolCall&) = default;
};

// Fragments collected by their index.
using PartialToolCalls = std::map<uint32_t, PartialToolCall>;

// Calls in index order. Entries without id or name, and arguments that are not JSON (a stream
// cut mid-call), are dropped and logged; blank arguments become {}.
std::vector<mirel_core::completion::message::ToolCall> assemble_tool_calls(PartialToolCalls partial);

}  // namespace dovek_core::session::convert
