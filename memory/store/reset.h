#pragma once

// Resetting a scope: it forgets everything it learned and everything pinned in it, while the
// record of which transcript ranges were read stays, so the same transcripts are not extracted
// again.

#include <expected>

#include "memory/error.h"
#include "memory/scope.h"

namespace dovek_memory::store {
class MemoryStore;
}

namespace dovek_memory::store::reset {

// Under the scope's lock and then the "state" lock, each waited for up to 2 seconds: the raw
// notes are rewritten without candidates (they stay as records of their ranges), MEMORY.md and
// the pending deletion go, and the scope's entries leave the state; the transcript cursors stay.
// A failure part way leaves what was already done.
[[nodiscard]] std::expected<void, MemoryError> reset_scope(const MemoryStore& store, MemoryScope scope);

}  // namespace dovek_memory::store::reset
