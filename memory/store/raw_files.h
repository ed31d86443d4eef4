#pragma once

// A scope's raw note files as the store writes and lists them.

#include <expected>
#include <string>
#include <vector>

#include "memory/error.h"
#include "memory/scope.h"

namespace dovek_memory::raw {
struct RawMemoryNote;
}
namespace dovek_memory::store {
class MemoryStore;
}

namespace dovek_memory::store::raw_files {

// Writes the note into its scope's raw folder under its source's name; true when the same note
// was already there. A different note of that name is never overwritten.
[[nodiscard]] std::expected<bool, MemoryError> write_raw(const MemoryStore& store,
                                                         const dovek_memory::raw::RawMemoryNote& note);

// The memory-relative paths of the scope's raw notes that have candidates or fail to parse, so
// that broken files stay visible; sorted.
[[nodiscard]] std::expected<std::vector<std::string>, MemoryError> raw_memory_paths(const MemoryStore& store,
                                                                                    MemoryScope scope);

}  // namespace dovek_memory::store::raw_files
