/*
 * Empties one scope of a store while keeping the record of what was read. reset_scope takes the
 * scope's lock and the state lock, has empty_raw_notes rewrite the notes, removes the curated
 * file, erases the scope's entries from the state and finally drops a pending deletion. The locks
 * are held until it returns, and the first error ends the call. Running it again after a failure
 * is possible, because the steps accept what is already emptied or gone.
 */
#include "memory/store/reset.h"

#include "fs/atomic.h"
#include "fs/entry.h"
#include "memory/files.h"
#include "memory/forget.h"
#include "memory/lock.h"
#include "memory/raw.h"
#include "memory/raw_files.h"
#include "memory/state.h"
#include "memory/store.h"

namespace dovek_memory::store::reset {

namespace {

// Applies to each lock separately, so one call can wait about four seconds in all.
constexpr uint32_t kResetWaitSeconds = 2;

// Rewrites every raw note of the scope without candidates, supersessions, prunings or its
// consolidation time; version, source, scope and batch stay.
[[nodiscard]] std::expected<void, MemoryError> empty_raw_notes(const ScopePaths& paths, MemoryScope scope) {
  auto listing = files::open_dir_if_present(paths.raw_dir);
  if (!listing) return std::unexpected(listing.error());
  if (!*listing) return {};
  for (;;) {
    auto entry = (*listing)->next();
    if (!entry) return std::unexpected(MemoryError(entry.error()));
    if (!*entry) return {};
    if (!dovek_memory::raw_files::has_md_extension((*entry)->name)) continue;
    auto path = paths.raw_dir / (*entry)->name;
    auto text = files::read_private_text(path, files::kRawNoteLimit);
    if (!text) return std::unexpected(text.error());
    // A file may be gone between the listing and the read; there is then nothing to empty.
    if (!*text) continue;
    auto note = raw::RawMemoryNote::parse_in_scope(**text, scope);
    // One note that does not parse stops the reset here, before the curated file and the state are
    // touched.
    if (!note) return std::unexpected(note.error());
    raw::RawMemoryNote emptied = *note;
    emptied.candidates.clear();
    emptied.supersedes.clear();
    emptied.pruned_source_ids.clear();
    emptied.consolidated_at.reset();
    // Checked before the write, so a note that would not be valid without its candidates leaves
    // the stored file as it was.
    if (auto ok = emptied.validate(); !ok) return ok;
    auto rendered = emptied.render();
    if (!rendered) return std::unexpected(rendered.error());
    // Replaces the file while the listing is still open. If the listing gives the same name again,
    // emptying an emptied note changes nothing in it.
    if (auto ok = dovek_fs::atomic::atomic_write_private_detailed(path, rendered->text); !ok) {
      return std::unexpected(MemoryError(ok.error().error));
    }
  }
}

}  // namespace

std::expected<void, MemoryError> reset_scope(const MemoryStore& store, MemoryScope scope) {
  auto lock_name = store.scope_lock_name(scope);
  if (!lock_name) return std::unexpected(lock_name.error());
  auto scope_lock = lock::MemoryLock::acquire(store, *lock_name, kResetWaitSeconds);
  if (!scope_lock) return std::unexpected(scope_lock.error());
  // Declared second, released first.
  auto state_lock = lock::MemoryLock::acquire(store, lock::kStateLock, kResetWaitSeconds);
  if (!state_lock) return std::unexpected(state_lock.error());

  auto paths = store.scope_paths(scope);
  if (!paths) return std::unexpected(paths.error());
  auto exists = store.scope_dir_exists(scope);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    if (auto ok = empty_raw_notes(*paths, scope); !ok) return ok;
    // The status follows a link; the removal takes the name itself, never what it points to.
    if (dovek_fs::file::status(paths->memory_file)) {
      if (auto removed = dovek_fs::file::remove_file(paths->memory_file); !removed) {
        return std::unexpected(MemoryError(removed.error()));
      }
    }
  }

  auto key = store.scope_key(scope);
  if (!key) return std::unexpected(key.error());
  // Loaded with the state lock held and written under the same lock, so a change made by another
  // holder before this point is kept.
  auto state = state::load_or_rebuild_state(store);
  if (!state) return std::unexpected(state.error());
  bool changed = state->scopes.erase(*key) > 0;
  // The erase stands to the left of ||. The other way round, a true `changed` would skip it and
  // the recent list would stay in the state.
  changed = state->recent_raw_files.erase(*key) > 0 || changed;
  // A scope without entries leaves the state file alone, so repeating a reset does not rewrite it.
  if (changed) {
    if (auto ok = state::write_state(store, *state); !ok) return ok;
  }

  exists = store.scope_dir_exists(scope);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    // Comes last, so a failure in an earlier step leaves the pending deletion recorded.
    if (auto removed = forget::remove_pending_forget_file(store, scope); !removed) return removed;
  }
  return {};
}

}  // namespace dovek_memory::store::reset
