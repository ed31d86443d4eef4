#pragma once

// A scope's MEMORY.md read as a parsed file, and pinned entries added to it under the scope's lock.

#include <expected>
#include <optional>
#include <string_view>

#include "memory/curated.h"
#include "memory/error.h"
#include "memory/scope.h"

namespace dovek_memory::store {
class MemoryStore;
}

namespace dovek_memory::store::curated {

// The scope's parsed file; none when the scope's folder or the file does not exist.
[[nodiscard]] std::expected<std::optional<dovek_memory::curated::CuratedMemory>, MemoryError> read_curated(
    const MemoryStore& store, MemoryScope scope);

// Adds the entry as the last block of the scope's Pinned section, creating the file from the
// template when there is none. The entry is checked before anything is locked or read; a
// malformed file is refused, not repaired.
[[nodiscard]] std::expected<void, MemoryError> append_pinned(const MemoryStore& store, MemoryScope scope,
                                                             std::string_view entry);

}  // namespace dovek_memory::store::curated
