#pragma once

// The session cursor: how far each transcript has been turned into raw notes. A batch of notes is
// committed only at the cursor, its notes and the cursor move together, and a commit cut short is
// completed or undone by the next commit of the same range. A transcript that no longer holds
// what was last consumed loses everything the memory took from it and is read again from 0.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "memory/error.h"
#include "memory/raw.h"
#include "memory/state.h"

namespace dovek_memory::store {
class MemoryStore;
}

namespace dovek_memory::store::cursor {

// The offset where reading the transcript resumes: the cursor while the transcript still holds,
// byte for byte, the range that last moved it; otherwise 0, after the session's raw notes, the
// topics citing their candidates and their consumed ids are gone and the cursor is removed.
[[nodiscard]] std::expected<uint64_t, MemoryError> reconcile_session_cursor(const MemoryStore& store,
                                                                            const std::filesystem::path& transcript,
                                                                            std::string_view session_id,
                                                                            uint64_t transcript_length);

// Commits one extraction step's notes (one per scope, all of `source`) and moves the cursor to
// the range's end; per note, whether it was already stored. `counts` are added to the learning
// of the store's project scope (the global one without a project); a batch found complete on
// disk replaces them by what its notes published.
[[nodiscard]] std::expected<std::vector<bool>, MemoryError> commit_extraction_batch(
    const MemoryStore& store, const raw::MemorySource& source, std::vector<raw::RawMemoryNote> notes,
    state::LearningCounts& counts);

}  // namespace dovek_memory::store::cursor
