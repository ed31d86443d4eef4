// The state rebuilt from the raw notes on disk, and the upkeep of the scopes' recent lists.

#include <sys/stat.h>

#include <algorithm>

#include "fs/entry.h"
#include "fs/path.h"
#include "memory/files.h"
#include "memory/lock.h"
#include "memory/raw_files.h"
#include "memory/state.h"
#include "memory/store.h"
#include "text/utf8.h"

namespace dovek_memory::state {

namespace {

using dovek_fs::io::ErrorKind;

// The kind of what `path` names itself, a link not followed.
[[nodiscard]] std::expected<mode_t, MemoryError> own_kind(const std::filesystem::path& path) {
  // A link is reported as a link, so it equals neither S_IFDIR nor S_IFREG and the callers refuse
  // it, even if it leads to a proper folder or file.
  auto st = dovek_fs::file::symlink_status(path);
  if (!st) return std::unexpected(MemoryError(st.error()));
  return st->st_mode & S_IFMT;
}

// Whether the state root and its memories folder both exist as real folders.
[[nodiscard]] std::expected<bool, MemoryError> memory_root_exists(const store::MemoryStore& store) {
  for (const auto& dir : {store.root(), store.memories_dir()}) {
    auto exists = files::dir_exists_checked(dir);
    // Hands back either the error or the false. The root comes first, so the memories folder is
    // not looked at when the root is absent.
    if (!exists || !*exists) return exists;
  }
  return true;
}

// A failure of reading that a rebuild repairs.
bool rebuildable(const MemoryError& e) {
  // Kept this narrow because a rebuilt state has its counters at zero and no failures recorded. An
  // I/O error must not cost that history while the file itself may be sound.
  return e.is<MemoryError::Json>() || e.is<MemoryError::UnsupportedStateVersion>();
}

// Calls `visit` with each scope's raw folder and its scope key: the global scope's, then each
// project's in listing order. Project folders are checked as a rebuild needs them.
template <class Visit>
[[nodiscard]] std::expected<void, MemoryError> for_each_raw_dir(const store::MemoryStore& store, Visit&& visit) {
  // The raw folder need not exist; visitors are called regardless and must cope with an absent
  // one. The first error from a visitor ends the walk.
  if (auto ok = visit(store.memories_dir() / "raw", std::string("global")); !ok) return ok;
  const std::filesystem::path projects = store.paths().project_memories_dir();
  auto listing = files::open_dir_if_present(projects);
  if (!listing) return std::unexpected(listing.error());
  // An absent projects folder gives an empty handle, so the loop is skipped and the walk succeeds
  // with the global scope alone.
  while (*listing) {
    auto entry = (*listing)->next();
    if (!entry) return std::unexpected(MemoryError(entry.error()));
    if (!*entry) break;
    const std::string& name = (*entry)->name;
    auto kind = own_kind(projects / name);
    if (!kind) return std::unexpected(kind.error());
    // Any entry that is not a real folder, even a stray file, fails the whole walk instead of
    // being passed over.
    if (*kind != S_IFDIR) return std::unexpected(MemoryError::unsafe_path_error(projects / name));
    if (!dovek_text::is_valid_utf8(name)) return std::unexpected(MemoryError::project_key_not_utf8_error());
    auto dir = store.paths().project_memory_dir(name);
    if (!dir) return std::unexpected(MemoryError::config_path_error(dir.error()));
    // The prefix keeps a project folder named "global" apart from the global scope: its key is
    // "project:global".
    if (auto ok = visit(*dir / "raw", "project:" + name); !ok) return ok;
  }
  return {};
}

}  // namespace

std::expected<void, MemoryError> collect_raw_notes(const std::filesystem::path& raw_dir, std::string_view scope_key,
                                                   std::vector<std::pair<std::string, raw::RawMemoryNote>>& out) {
  auto listing = files::open_dir_if_present(raw_dir);
  if (!listing) return std::unexpected(listing.error());
  if (!*listing) return {};
  while (true) {
    auto entry = (*listing)->next();
    if (!entry) return std::unexpected(MemoryError(entry.error()));
    if (!*entry) return {};
    const std::filesystem::path path = raw_dir / (*entry)->name;
    auto kind = own_kind(path);
    if (!kind) return std::unexpected(kind.error());
    // Tested before the extension, so a subfolder or link in the raw folder is an error whatever
    // its name, while a regular file without the .md extension is just skipped.
    if (*kind != S_IFREG) return std::unexpected(MemoryError::unsafe_path_error(path));
    if (!raw_files::has_md_extension((*entry)->name)) continue;
    auto text = files::read_private_text(path, files::kRawNoteLimit);
    if (!text) return std::unexpected(text.error());
    if (!*text) continue;  // removed since the listing
    auto note = raw::RawMemoryNote::parse(**text);
    // One note that does not parse fails the collection, in contrast to refresh_recent_raw_files,
    // which passes over it. Notes appended before the error remain in `out`.
    if (!note) return std::unexpected(note.error());
    out.emplace_back(std::string(scope_key), std::move(*note));
  }
}

std::expected<MemoryState, MemoryError> rebuild_state(const store::MemoryStore& store) {
  auto exists = memory_root_exists(store);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return MemoryState{};
  std::vector<std::pair<std::string, raw::RawMemoryNote>> notes;
  // Notes of all scopes are gathered before any is judged, since the notes of one batch can lie in
  // the folders of different scopes.
  auto collected = for_each_raw_dir(store, [&](const std::filesystem::path& dir, const std::string& key) {
    return collect_raw_notes(dir, key, notes);
  });
  if (!collected) return std::unexpected(collected.error());
  return MemoryState::from_raw_notes(notes);
}

std::expected<std::set<std::string>, MemoryError> sessions_with_raw_notes(const store::MemoryStore& store) {
  std::set<std::string> sessions;
  auto listed = for_each_raw_dir(
      store, [&](const std::filesystem::path& dir, const std::string&) -> std::expected<void, MemoryError> {
        auto listing = files::open_dir_if_present(dir);
        if (!listing) return std::unexpected(listing.error());
        while (*listing) {
          auto entry = (*listing)->next();
          if (!entry) return std::unexpected(MemoryError(entry.error()));
          if (!*entry) break;
          // The name alone decides, so a note whose text is damaged still names its session, and
          // fit_cursors keeps that session's cursor.
          if (auto session = raw_files::raw_note_session_of_name((*entry)->name)) sessions.insert(std::move(*session));
        }
        return {};
      });
  if (!listed) return std::unexpected(listed.error());
  return sessions;
}

std::expected<MemoryState, MemoryError> load_or_rebuild_state(const store::MemoryStore& store) {
  auto read = read_state(store);
  if (read && *read) return std::move(**read);
  // Past this line the file was either absent or of a kind a rebuild repairs.
  if (!read && !rebuildable(read.error())) return std::unexpected(read.error());
  return rebuild_state(store);
}

std::expected<MemoryState, MemoryError> read_or_repair_state(const store::MemoryStore& store) {
  auto read = read_state(store);
  if (read && *read) return std::move(**read);
  if (!read && !rebuildable(read.error())) return std::unexpected(read.error());
  auto exists = memory_root_exists(store);
  if (!exists) return std::unexpected(exists.error());
  // Returns before the lock and the write, so asking for the state of a store that does not exist
  // does not create its folders.
  if (!*exists) return MemoryState{};
  // The lock has to be held until write_state below has returned; released earlier, another
  // writer's change could fall between the load and the write and be lost.
  auto held = lock::MemoryLock::acquire(store, lock::kStateLock, 0);
  if (!held) return std::unexpected(held.error());
  // Loaded again under the lock: another process may have repaired the file meanwhile.
  auto state = load_or_rebuild_state(store);
  if (!state) return state;
  if (auto ok = write_state(store, *state); !ok) return std::unexpected(ok.error());
  return state;
}

std::expected<void, MemoryError> refresh_recent_raw_files(const store::MemoryStore& store, MemoryScope scope,
                                                          MemoryState& state) {
  auto exists = store.scope_dir_exists(scope);
  if (!exists) return std::unexpected(exists.error());
  // Without a scope folder the list in `state` is left as it was, whereas a missing raw folder
  // inside an existing scope clears it below.
  if (!*exists) return {};
  auto paths = store.scope_paths(scope);
  if (!paths) return std::unexpected(paths.error());
  auto key = store.scope_key(scope);
  if (!key) return std::unexpected(key.error());
  auto listing = files::open_dir_if_present(paths->raw_dir);
  if (!listing) return std::unexpected(listing.error());
  if (!*listing) {
    state.recent_raw_files.erase(*key);
    return {};
  }
  std::vector<std::string> names;
  while (true) {
    auto entry = (*listing)->next();
    if (!entry) return std::unexpected(MemoryError(entry.error()));
    if (!*entry) break;
    // Checked because these names go into the state, which is written as JSON. A bad name is an
    // error even when its extension would have excluded the file.
    if (!dovek_text::is_valid_utf8((*entry)->name))
      return std::unexpected(MemoryError::InvalidPathComponent{"raw filename is not UTF-8"});
    if (raw_files::has_md_extension((*entry)->name)) names.push_back(std::move((*entry)->name));
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> selected;
  // Walks from the greatest name down and stops at 16 usable notes, so older files are not read
  // once the list is full. Skipped notes do not use up a place: if the greatest name does not
  // parse, the 17th can still get in.
  for (auto it = names.rbegin(); it != names.rend() && selected.size() < kMaxRecentRawFiles; ++it) {
    auto text = files::read_private_text(paths->raw_dir / *it, files::kRawNoteLimit);
    if (!text) return std::unexpected(text.error());
    if (!*text) continue;
    auto note = raw::RawMemoryNote::parse_in_scope(**text, scope);
    // A note that does not parse for this scope is passed over, but a failure to read its file
    // above ends the refresh.
    if (!note) continue;
    if (note->version == raw::kCurrentVersion && !note->candidates.empty()) selected.push_back(*it);
  }
  // An empty result removes the entry instead of storing an empty list, as index_note also creates
  // one just when it has a name to add.
  if (selected.empty()) {
    state.recent_raw_files.erase(*key);
    return {};
  }
  // The names were picked in descending order; reversing restores the ascending order that
  // index_note keeps.
  std::reverse(selected.begin(), selected.end());
  state.recent_raw_files[*key] = std::move(selected);
  return {};
}

bool recent_raw_files_stale(const store::MemoryStore& store, MemoryScope scope, const MemoryState& state) {
  auto paths = store.scope_paths(scope);
  auto key = store.scope_key(scope);
  // Failing to work out the paths or the key answers false, as does a scope without a list, so a
  // true result means that a listed name was found wanting.
  if (!paths || !key) return false;
  auto it = state.recent_raw_files.find(*key);
  if (it == state.recent_raw_files.end()) return false;
  for (const std::string& name : it->second) {
    if (name.size() < 3 || !name.ends_with(".md")) return true;
    // The part before ".md" must pass as a single path component before the name is joined to the
    // raw folder below.
    if (!dovek_fs::path::validate_path_component(std::string_view(name).substr(0, name.size() - 3), "recent_raw_file"))
      return true;
    auto st = dovek_fs::file::symlink_status(paths->raw_dir / name);
    // Other errors, such as a denied permission, do not show that the file is gone and do not make
    // the list stale.
    if (!st && st.error().kind() == ErrorKind::NotFound) return true;
  }
  return false;
}

}  // namespace dovek_memory::state
