#pragma once

// The calls of memory_search, memory_get, memory_add and memory_delete over the process's memory
// runtime: its switches tested, the store or runtime asked, the JSON answers kept within 64 KiB
// and what was shown granted for a later deletion.

#include <cstddef>
#include <memory>

#include "mirel-core/completion/request.h"
#include "mirel-core/tool.h"

namespace dovek_memory::runtime {
class MemoryRuntime;
}
namespace dovek_memory::search {
struct MemoryFileWindow;
}

namespace dovek_tools::memory_tools {

inline constexpr size_t kMaxResultBytes = 65536;

enum class MemoryTool { Search, Get, Add, Delete };

std::shared_ptr<const mirel_core::tool::ToolDyn> tool(MemoryTool which,
                                                      std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime,
                                                      mirel_core::completion::request::ToolDefinition definition);

// Cuts the read's content to whole lines within `limit` bytes and keeps as many of its line
// entries; `end_line` follows.
void truncate_read_to_line_boundary(dovek_memory::search::MemoryFileWindow& read, size_t limit);

}  // namespace dovek_tools::memory_tools
