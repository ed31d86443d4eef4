#pragma once

// Raw notes for tests: candidates with their proper ids, and notes of them.

#include <string>
#include <utility>
#include <vector>

#include "memory/raw.h"

namespace dovek_memory::raw::raw_testing {

// A source of `session_id` over the bytes `byte_start` to `byte_end`, with a fixed hash.
MemorySource source(std::string session_id, uint64_t byte_start, uint64_t byte_end, int64_t generated_at);
MemoryCandidate candidate(const MemorySource& source, MemoryScope scope, std::string category, std::string text);
// A new note of (category, text) candidates; fails the test when it is invalid.
RawMemoryNote note(const MemorySource& source, MemoryScope scope,
                   const std::vector<std::pair<std::string, std::string>>& items);

}  // namespace dovek_memory::raw::raw_testing
