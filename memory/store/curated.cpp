/*
 * Reads a scope's MEMORY.md into its parsed form and adds pinned entries by reading, changing and
 * rewriting the whole file under one scope lock.
 */
#include "memory/store/curated.h"

#include "memory/forget.h"
#include "memory/lock.h"
#include "memory/store.h"

namespace dovek_memory::store::curated {

using dovek_memory::curated::CuratedMemory;

std::expected<std::optional<CuratedMemory>, MemoryError> read_curated(const MemoryStore& store, MemoryScope scope) {
  auto text = store.read_curated_text(scope);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::nullopt;
  auto parsed = CuratedMemory::parse(std::move(**text));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(*parsed);
}

std::expected<void, MemoryError> append_pinned(const MemoryStore& store, MemoryScope scope, std::string_view entry) {
  // A trial on an empty template finds a bad entry early; the real append can still fail on the
  // file's total size.
  if (auto checked = CuratedMemory::fresh().append_pinned(entry); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto name = store.scope_lock_name(scope);
  if (!name) return std::unexpected(std::move(name.error()));
  // Held until return, so no other holder can write between the read and the write.
  auto lock = lock::MemoryLock::acquire(store, *name, /*wait_seconds=*/0);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Must precede the read: finishing may rewrite MEMORY.md, and an older copy written back would
  // restore forgotten text.
  if (auto finished = forget::finish_pending_forget_locked(store, scope); !finished) return finished;
  auto current = read_curated(store, scope);
  if (!current) return std::unexpected(std::move(current.error()));
  auto appended = (*current ? **current : CuratedMemory::fresh()).append_pinned(entry);
  if (!appended) return std::unexpected(std::move(appended.error()));
  return store.write_curated(scope, appended->text());
}

}  // namespace dovek_memory::store::curated
