/*
 * Gathers what recall shows of a store: recent candidates of both scopes and the curated text.
 * recent_candidates reads the state, refreshes stale file lists under the state lock, then has
 * scope_recent_candidates read the listed notes for each scope. Every scope first settles a
 * pending deletion, so text that is due to be forgotten is not handed out. Errors in the state
 * fail the whole call, while errors in one scope's notes stay in that scope's result.
 */
#include "memory/store/recall.h"

#include <set>

#include "fs/path.h"
#include "memory/files.h"
#include "memory/forget.h"
#include "memory/lock.h"
#include "memory/raw.h"
#include "memory/search.h"
#include "memory/state.h"
#include "memory/store.h"

namespace dovek_memory::store::recall {

std::expected<std::vector<RecentMemoryCandidate>, MemoryError> scope_recent_candidates(const MemoryStore& store,
                                                                                       const state::MemoryState& state,
                                                                                       MemoryScope scope) {
  // Has to come before any note is read; otherwise candidates awaiting deletion could still be
  // returned.
  if (auto settled = forget::settle_pending_forget(store, scope); !settled)
    return std::unexpected(std::move(settled.error()));
  auto exists = store.scope_dir_exists(scope);
  if (!exists) return std::unexpected(std::move(exists.error()));
  // A missing scope folder, list or raw folder means there is nothing recent and gives an empty
  // result, not an error.
  if (!*exists) return {};
  auto key = store.scope_key(scope);
  if (!key) return std::unexpected(std::move(key.error()));
  auto recent = state.recent_raw_files.find(*key);
  if (recent == state.recent_raw_files.end()) return {};

  // The views point into `state`, which must stay unchanged while this set is in use.
  std::set<std::string_view> excluded;
  if (auto s = state.scopes.find(*key); s != state.scopes.end()) {
    for (const auto& [file, ids] : s->second.corrections) excluded.insert(ids.begin(), ids.end());
    excluded.insert(s->second.consumed_raw_ids.begin(), s->second.consumed_raw_ids.end());
  }

  auto paths = store.scope_paths(scope);
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto raw_exists = files::dir_exists_checked(paths->raw_dir);
  if (!raw_exists) return std::unexpected(std::move(raw_exists.error()));
  if (!*raw_exists) return {};

  const std::filesystem::path memories = store.memories_dir();
  std::vector<RecentMemoryCandidate> out;
  const std::vector<std::string>& names = recent->second;
  size_t examined = 0;
  // The list runs from oldest to newest, hence the reverse walk. `examined` also advances on
  // `continue`, so passed-over files use up the limit and a long run of them can leave the result
  // empty.
  for (auto name = names.rbegin(); name != names.rend() && examined < kRecentFilesExamined; ++name, ++examined) {
    if (name->size() <= 2 || !name->ends_with(".md")) {
      return std::unexpected(MemoryError::recent_raw_file_name_error());
    }
    std::string_view stem = std::string_view(*name).substr(0, name->size() - 3);
    // The name comes from the state file and is about to become part of a path, so its stem is
    // checked before the join. "a.b.md" has the stem "a.b" and is refused for the dot.
    if (auto valid = dovek_fs::path::validate_path_component(stem, "recent_raw_file"); !valid) {
      return std::unexpected(MemoryError::invalid_component_error(valid.error()));
    }
    const std::filesystem::path file = paths->raw_dir / *name;
    auto text = files::read_private_text(file, files::kRawNoteLimit);
    if (!text) return std::unexpected(std::move(text.error()));
    // No text, as distinct from a read error, costs just this file.
    if (!*text) continue;
    auto note = raw::RawMemoryNote::parse_in_scope(**text, scope);
    if (!note) return std::unexpected(std::move(note.error()));
    // The session must have been read as far as the note's end: with 499 bytes processed, a note
    // ending at 500 is left out.
    if (!state.has_processed(*note) || note->version != raw::kCurrentVersion) continue;
    auto relative = search::memory_relative_of(memories, file);
    if (!relative) return std::unexpected(MemoryError::unsafe_path_error(file));
    std::string shown = search::display_memory_path(*relative);
    for (const raw::MemoryCandidate& c : note->candidates) {
      if (excluded.contains(c.id)) continue;
      out.push_back(RecentMemoryCandidate{.category = c.category,
                                          .path = shown,
                                          .id = c.id,
                                          .text = c.text,
                                          .generated_at = note->source.generated_at});
    }
    // A note's candidates are added together, so the count can overshoot: four held plus three
    // more make seven, cut to five. The cut drops the later candidates of the last note read.
    if (out.size() >= kRecentPerScope) {
      out.resize(kRecentPerScope);
      break;
    }
  }
  return out;
}

std::expected<RecentCandidates, MemoryError> recent_candidates(const MemoryStore& store) {
  auto read = state::read_or_repair_state(store);
  if (!read) return std::unexpected(std::move(read.error()));
  state::MemoryState current = std::move(*read);

  std::vector<MemoryScope> stale;
  for (MemoryScope scope : {MemoryScope::Global, MemoryScope::Project}) {
    // Checked without the lock, so a call whose lists are in order does not need it.
    if (state::recent_raw_files_stale(store, scope, current)) stale.push_back(scope);
  }
  if (!stale.empty()) {
    // With a wait of zero, a lock held elsewhere fails the call at once instead of delaying
    // recall.
    auto held = lock::MemoryLock::acquire(store, lock::kStateLock, /*wait_seconds=*/0);
    if (!held) return std::unexpected(std::move(held.error()));
    // The state may have changed between the first read and getting the lock. Writing back the
    // earlier copy would undo that change.
    auto reloaded = state::load_or_rebuild_state(store);
    if (!reloaded) return std::unexpected(std::move(reloaded.error()));
    current = std::move(*reloaded);
    bool refreshed = false;
    for (MemoryScope scope : stale) {
      // A scope that cannot be refreshed keeps its list and only loses its recent section.
      if (state::refresh_recent_raw_files(store, scope, current).has_value()) refreshed = true;
    }
    // `held` ends with the enclosing block, so the state is written under the lock and the notes
    // are read after its release.
    if (refreshed) {
      if (auto written = state::write_state(store, current); !written) {
        return std::unexpected(std::move(written.error()));
      }
    }
  }

  RecentCandidates out{.global = scope_recent_candidates(store, current, MemoryScope::Global),
                       .project = scope_recent_candidates(store, current, MemoryScope::Project)};
  // Only a missing project becomes an empty list; other project errors stay visible to the caller.
  if (!out.project && out.project.error().is<MemoryError::ProjectUnavailable>()) {
    out.project = std::vector<RecentMemoryCandidate>{};
  }
  return out;
}

std::optional<std::string> curated_context_text(const MemoryStore& store, MemoryScope scope) {
  // A failed settlement, a read error and a missing file all give none, so callers cannot tell
  // them apart.
  if (!forget::settle_pending_forget(store, scope)) return std::nullopt;
  auto text = store.read_curated_text(scope);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace dovek_memory::store::recall
