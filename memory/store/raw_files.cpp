/*
 * Writes a single raw note to its scope's folder and lists the notes of a scope for display. Both
 * functions build paths from the store's scope paths and read files under the same size limit.
 * Writing compares a note with the one already under its name, while listing first settles a
 * pending forget and then walks the folder. Neither takes a lock here, and the commit code calls
 * write_raw while holding the state lock.
 */
#include "memory/store/raw_files.h"

#include <algorithm>

#include "fs/atomic.h"
#include "memory/files.h"
#include "memory/forget.h"
#include "memory/raw.h"
#include "memory/raw_files.h"
#include "memory/search.h"
#include "memory/store.h"

namespace dovek_memory::store::raw_files {

std::expected<bool, MemoryError> write_raw(const MemoryStore& store, const dovek_memory::raw::RawMemoryNote& note) {
  auto paths = store.scope_paths(note.scope);
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto text = note.to_markdown();
  if (!text) return std::unexpected(std::move(text.error()));
  // The same limit applies when notes are read back, so a larger one is refused before a directory
  // or file is created.
  if (text->size() > files::kRawNoteLimit) {
    return std::unexpected(MemoryError::EntryTooLarge{files::kRawNoteLimit});
  }
  if (auto ok = store.ensure_scope_dirs(note.scope); !ok) return std::unexpected(std::move(ok.error()));
  auto name = dovek_memory::raw_files::raw_note_file_name(note.source);
  if (!name) return std::unexpected(std::move(name.error()));
  const std::filesystem::path path = paths->raw_dir / *name;
  auto existing = files::read_private_file(path, files::kRawNoteLimit);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // No file has this name yet. The atomic write keeps a half-written note from appearing under the
  // final name, and false reports it as new.
  if (!*existing) {
    if (auto ok = dovek_fs::atomic::atomic_write_private_detailed(path, *text); !ok) {
      return std::unexpected(MemoryError(ok.error().error));
    }
    return false;
  }
  // The name comes from the source alone: another note of the same range is a collision, and
  // the note on disk stays.
  auto stored = dovek_memory::raw::RawMemoryNote::parse(**existing);
  // A file that does not parse cannot be compared, so it is reported as an error and left as it
  // is.
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Parsed notes are compared, not bytes, and the batch scopes belong to the note. Writing an
  // equal note again is harmless and yields true.
  if (*stored == note) return true;
  return std::unexpected(MemoryError(MemoryError::MalformedRaw{"raw note filename collision"}));
}

std::expected<std::vector<std::string>, MemoryError> raw_memory_paths(const MemoryStore& store, MemoryScope scope) {
  // Runs before the folder is opened, so that the listing reflects the folder after the forget was
  // settled.
  if (auto settled = forget::settle_pending_forget(store, scope); !settled) return std::unexpected(settled.error());
  auto paths = store.scope_paths(scope);
  if (!paths) return std::unexpected(std::move(paths.error()));
  std::vector<std::string> listed;
  auto exists = store.scope_dir_exists(scope);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return listed;
  auto dir = files::open_dir_if_present(paths->raw_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!*dir) return listed;
  const std::filesystem::path memories = store.memories_dir();
  while (true) {
    auto entry = (*dir)->next();
    if (!entry) return std::unexpected(MemoryError(std::move(entry.error())));
    if (!*entry) break;
    const std::string& name = (*entry)->name;
    if (!dovek_memory::raw_files::has_md_extension(name)) continue;
    const std::filesystem::path path = paths->raw_dir / name;
    auto bytes = files::read_private_file(path, files::kRawNoteLimit);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The file vanished after it was listed; it is skipped without an error.
    if (!*bytes) continue;
    // A file that does not parse is listed, so that broken notes stay visible.
    auto note = dovek_memory::raw::RawMemoryNote::parse(**bytes);
    // Only a note that parses and has no candidates is left out.
    if (note && note->candidates.empty()) continue;
    auto relative = search::memory_relative_of(memories, path);
    if (!relative) return std::unexpected(MemoryError::unsafe_path_error(path));
    listed.push_back(search::display_memory_path(*relative));
  }
  // Directory order is not defined, so sorting gives callers a stable result.
  std::sort(listed.begin(), listed.end());
  return listed;
}

}  // namespace dovek_memory::store::raw_files
