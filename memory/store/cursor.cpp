/*
 * Keeps a session's recorded read position in step with the raw notes on disk.
 * reconcile_session_cursor compares the transcript with the last recorded hash and, on a mismatch,
 * strips the session out of the served scopes. commit_extraction_batch validates a batch, settles
 * what an interrupted commit left behind, writes the notes and then advances the position. Both
 * take the state lock before loading the state and hold it until they return, passing one
 * in-memory MemoryState through the helpers. Notes reach the disk before the state does, so a
 * position that has not advanced is the sign that leftovers may exist.
 */
#include "memory/store/cursor.h"

#include <algorithm>
#include <limits>
#include <set>

#include "formats/digest.h"
#include "fs/file.h"
#include "memory/curated.h"
#include "memory/files.h"
#include "memory/lock.h"
#include "memory/raw_files.h"
#include "memory/store.h"
#include "memory/store/raw_files.h"

namespace dovek_memory::store::cursor {

namespace {

using raw::RawMemoryNote;

// Ranges are hashed in pieces of this size, so a long range never has to fit in memory.
constexpr size_t kHashBlock = 8192;
constexpr MemoryScope kScopes[] = {MemoryScope::Global, MemoryScope::Project};

// Whether the transcript's bytes from `start` to `end` hash to `hash`; a file that ends early
// does not.
[[nodiscard]] std::expected<bool, MemoryError> range_hashes_to(const std::filesystem::path& transcript, uint64_t start,
                                                               uint64_t end, std::string_view hash) {
  auto fd = dovek_fs::file::open_read(transcript);
  if (!fd) return std::unexpected(MemoryError(fd.error()));
  if (auto ok = dovek_fs::file::seek(fd->get(), start); !ok) return std::unexpected(MemoryError(ok.error()));
  dovek_formats::Sha256 digest;
  char buf[kHashBlock];
  // Needs start <= end, which cursor_holds checks first; otherwise the unsigned difference would
  // wrap to a huge count. An empty range skips the loop and compares the digest of no bytes.
  for (uint64_t left = end - start; left > 0;) {
    // The minimum is taken in 64 bits before narrowing, so a large remainder cannot be truncated
    // on its way to size_t. A short read is fine, since only the bytes actually read are
    // subtracted.
    auto n = dovek_fs::file::read_some(fd->get(), buf, static_cast<size_t>(std::min<uint64_t>(left, kHashBlock)));
    if (!n) return std::unexpected(MemoryError(n.error()));
    // End of file before the range is complete: the file is shorter than the length the caller
    // passed in, which counts as a mismatch and not as an error.
    if (*n == 0) return false;
    digest.update(std::string_view(buf, *n));
    left -= *n;
  }
  return digest.finish_hex() == hash;
}

// Tells whether the recorded position can still be trusted, by rehashing only the range that last
// moved it. With last_byte_start 100 and processed_byte 200, bytes 100 to 200 are read; a change
// before 100 or growth after 200 goes unnoticed here. A missing start or hash, or a length below
// 200, answers false without opening the file.
[[nodiscard]] std::expected<bool, MemoryError> cursor_holds(const state::MemorySessionState& entry,
                                                            const std::filesystem::path& transcript, uint64_t length) {
  const uint64_t end = entry.processed_byte;
  if (!entry.last_byte_start || !entry.last_content_hash) return false;
  if (length < end || *entry.last_byte_start > end) return false;
  return range_hashes_to(transcript, *entry.last_byte_start, end, *entry.last_content_hash);
}

// Removes the session's notes from one scope, with the topics that cite them; adds their ids to
// `rolled_back` and tells whether any note went.
[[nodiscard]] std::expected<bool, MemoryError> roll_back_scope(const MemoryStore& store, MemoryScope scope,
                                                               std::string_view session_id, state::MemoryState& state,
                                                               std::set<std::string>& rolled_back) {
  auto paths = store.scope_paths(scope);
  if (!paths) return std::unexpected(paths.error());
  auto exists = store.scope_dir_exists(scope);
  if (!exists) return std::unexpected(exists.error());
  // A scope without a directory or raw folder has nothing to undo, so it returns before taking the
  // scope lock.
  if (!*exists) return false;
  auto listing = files::open_dir_if_present(paths->raw_dir);
  if (!listing) return std::unexpected(listing.error());
  if (!*listing) return false;
  auto lock_name = store.scope_lock_name(scope);
  if (!lock_name) return std::unexpected(lock_name.error());
  // The caller already holds the state lock, so the order here is state first, then scope.
  auto held = lock::MemoryLock::acquire(store, *lock_name, 0);
  if (!held) return std::unexpected(held.error());
  auto key = store.scope_key(scope);
  if (!key) return std::unexpected(key.error());

  // The scan only collects; files are deleted after it ends. A note that cannot be read or parsed
  // therefore stops the rollback of this scope with its notes and curated text still in place.
  std::set<std::string> ids;
  std::vector<std::filesystem::path> doomed;
  while (true) {
    auto entry = (*listing)->next();
    if (!entry) return std::unexpected(MemoryError(entry.error()));
    if (!*entry) break;
    if (!dovek_memory::raw_files::has_md_extension((*entry)->name)) continue;
    const std::filesystem::path path = paths->raw_dir / (*entry)->name;
    auto text = files::read_private_text(path, files::kRawNoteLimit);
    if (!text) return std::unexpected(text.error());
    // The file disappeared between the listing and the read, so there is nothing left to remove.
    if (!*text) continue;
    auto note = RawMemoryNote::parse(**text);
    if (!note) return std::unexpected(note.error());
    if (note->source.session_id != session_id) continue;
    for (const auto& c : note->candidates) ids.insert(c.id);
    // Pruned ids are no longer among the note's candidates, yet topics may still cite them, so
    // they count as the session's too.
    ids.insert(note->pruned_source_ids.begin(), note->pruned_source_ids.end());
    // The titles and corrections are keyed by note file name. They are erased only in memory here;
    // the caller writes the state once the scopes are done.
    if (auto record = state.scopes.find(*key); record != state.scopes.end()) {
      auto name = dovek_memory::raw_files::raw_note_file_name(note->source);
      if (!name) return std::unexpected(name.error());
      record->second.task_titles.erase(*name);
      record->second.corrections.erase(*name);
    }
    doomed.push_back(path);
  }

  // Topics go before the note files because the ids come from those files: if the curated write
  // fails, the notes are still there to supply them on the next attempt. Notes without candidates
  // or pruned ids leave the set empty, and the curated text is not read at all.
  if (!ids.empty()) {
    auto text = store.read_curated_text(scope);
    if (!text) return std::unexpected(text.error());
    if (*text) {
      auto memory = dovek_memory::curated::CuratedMemory::parse(std::move(**text));
      if (!memory) return std::unexpected(memory.error());
      auto edit = memory->remove_topics_citing(ids);
      if (!edit) return std::unexpected(edit.error());
      if (edit->changed) {
        if (auto ok = store.write_curated(scope, edit->memory.text()); !ok) return std::unexpected(ok.error());
      }
    }
  }
  for (const auto& path : doomed) {
    if (auto ok = dovek_fs::file::remove_file(path); !ok) return std::unexpected(MemoryError(ok.error()));
  }
  // The merge empties ids of whatever rolled_back lacked, so it has to come after the topics were
  // removed.
  rolled_back.merge(ids);
  // Judged by files and not by ids, because a note with no ids still changes the list of recent
  // files.
  return !doomed.empty();
}

// The scopes a store serves, global first.
std::vector<MemoryScope> served_scopes(const MemoryStore& store) {
  if (store.project()) return {MemoryScope::Global, MemoryScope::Project};
  return {MemoryScope::Global};
}

// What repair_extraction_batch found: on_disk means a complete set was kept and indexed, and
// task_candidates counts its candidates of the task category. The default value tells the caller
// to write the batch itself.
struct Repair {
  bool on_disk = false;
  uint64_t task_candidates = 0;
};

// Completes or undoes a commit of the batch that wrote notes but not the state: a complete set of
// notes is indexed and kept, an incomplete one deleted so that the whole batch is written again.
[[nodiscard]] std::expected<Repair, MemoryError> repair_extraction_batch(const MemoryStore& store,
                                                                         const raw::MemorySource& source,
                                                                         state::MemoryState& state) {
  auto name = dovek_memory::raw_files::raw_note_file_name(source);
  if (!name) return std::unexpected(name.error());
  struct Kept {
    std::filesystem::path path;
    RawMemoryNote note;
  };
  std::vector<Kept> kept;
  for (MemoryScope scope : served_scopes(store)) {
    auto paths = store.scope_paths(scope);
    if (!paths) return std::unexpected(paths.error());
    const std::filesystem::path path = paths->raw_dir / *name;
    auto text = files::read_private_text(path, files::kRawNoteLimit);
    if (!text) return std::unexpected(text.error());
    if (!*text) continue;
    auto note = RawMemoryNote::parse(**text);
    if (!note) return std::unexpected(note.error());
    // The file name alone is not enough; the stored source has to be equal. A file with another
    // source is left alone here, and write_raw later reports it as a collision.
    if (note->source == source) kept.push_back({path, std::move(*note)});
  }
  if (kept.empty()) return Repair{};
  // The first note found says which scopes the batch was meant to cover. The set is complete when
  // the others declare the same scopes and the scopes seen match them. If only the global note
  // exists but it declares global and project, seen has one entry against two, so that note is
  // deleted below.
  const std::set<MemoryScope> declared(kept[0].note.batch_scopes.begin(), kept[0].note.batch_scopes.end());
  std::set<MemoryScope> seen;
  bool complete = true;
  for (const auto& k : kept) {
    complete = complete && std::set<MemoryScope>(k.note.batch_scopes.begin(), k.note.batch_scopes.end()) == declared;
    seen.insert(k.note.scope);
  }
  if (complete && seen == declared) {
    Repair found{.on_disk = true};
    for (const auto& k : kept) {
      auto key = store.scope_key(k.note.scope);
      if (!key) return std::unexpected(key.error());
      // The interrupted commit never saved its state, so the index entries are made again from the
      // notes on disk.
      state.index_note(*key, *name, k.note);
      found.task_candidates += static_cast<uint64_t>(
          std::count_if(k.note.candidates.begin(), k.note.candidates.end(),
                        [](const raw::MemoryCandidate& c) { return c.category == raw::kTaskCategory; }));
    }
    return found;
  }
  for (const auto& k : kept) {
    if (auto ok = dovek_fs::file::remove_file(k.path); !ok) return std::unexpected(MemoryError(ok.error()));
  }
  return Repair{};
}

// Compares n with the room left before adding, so the sum never wraps. With `to` one below the
// maximum and n = 5, the room is 1 and the result is the maximum.
void add_saturating(uint64_t& to, uint64_t n) {
  to = n > std::numeric_limits<uint64_t>::max() - to ? std::numeric_limits<uint64_t>::max() : to + n;
}

}  // namespace

std::expected<uint64_t, MemoryError> reconcile_session_cursor(const MemoryStore& store,
                                                              const std::filesystem::path& transcript,
                                                              std::string_view session_id, uint64_t transcript_length) {
  auto held = lock::MemoryLock::acquire(store, lock::kStateLock, 0);
  if (!held) return std::unexpected(held.error());
  auto state = state::load_or_rebuild_state(store);
  if (!state) return std::unexpected(state.error());
  auto entry = state->sessions.find(std::string(session_id));
  // Nothing was consumed, so there is nothing to check or undo, and the state is not written.
  if (entry == state->sessions.end() || entry->second.processed_byte == 0) return 0;
  auto holds = cursor_holds(entry->second, transcript, transcript_length);
  // Failing to read the transcript is not proof that it changed; the error leaves before the
  // rollback begins.
  if (!holds) return std::unexpected(holds.error());
  if (*holds) return entry->second.processed_byte;

  std::set<std::string> rolled_back;
  std::vector<MemoryScope> touched;
  for (MemoryScope scope : kScopes) {
    if (scope == MemoryScope::Project && !store.project()) continue;
    auto any = roll_back_scope(store, scope, session_id, *state, rolled_back);
    if (!any) return std::unexpected(any.error());
    if (*any) touched.push_back(scope);
  }
  // Runs after both scopes were scanned, so that each record is filtered against the ids from both
  // of them.
  for (auto& [key, record] : state->scopes)
    std::erase_if(record.consumed_raw_ids, [&](const std::string& id) { return rolled_back.contains(id); });
  for (MemoryScope scope : touched) {
    if (auto ok = state::refresh_recent_raw_files(store, scope, *state); !ok) return std::unexpected(ok.error());
  }
  // Dropping the entry and saving come last. If an earlier step fails, the saved state still has
  // the session, and the next call finds the same mismatch and tries again.
  state->sessions.erase(std::string(session_id));
  if (auto ok = state::write_state(store, *state); !ok) return std::unexpected(ok.error());
  return 0;
}

std::expected<std::vector<bool>, MemoryError> commit_extraction_batch(const MemoryStore& store,
                                                                      const raw::MemorySource& source,
                                                                      std::vector<RawMemoryNote> notes,
                                                                      state::LearningCounts& counts) {
  // These checks need no stored state, so they run before the lock is taken. An empty batch passes
  // them: no note is written, but the position and the counts still advance.
  for (const auto& n : notes) {
    if (!(n.source == source))
      return std::unexpected(MemoryError::MalformedRaw{"raw note batch has mixed source ranges"});
  }
  std::vector<MemoryScope> scopes;
  for (const auto& n : notes) scopes.push_back(n.scope);
  std::sort(scopes.begin(), scopes.end());
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
  // Sorting and removing repeats leaves one entry per scope, so fewer scopes than notes means two
  // notes share one.
  if (scopes.size() < notes.size())
    return std::unexpected(MemoryError::MalformedRaw{"raw note batch has duplicate scopes"});
  // Each note is stamped with the whole batch's scopes, which is what lets repair_extraction_batch
  // tell a complete set from a partial one.
  for (auto& n : notes) {
    auto with = n.with_batch_scopes(scopes);
    if (!with) return std::unexpected(with.error());
    n = std::move(*with);
  }

  auto held = lock::MemoryLock::acquire(store, lock::kStateLock, 0);
  if (!held) return std::unexpected(held.error());
  auto state = state::load_or_rebuild_state(store);
  if (!state) return std::unexpected(state.error());
  auto entry = state->sessions.find(source.session_id);
  const uint64_t cursor = entry == state->sessions.end() ? 0 : entry->second.processed_byte;
  // With the position at 100, a repeat of 0 to 100 ends here. The counts are not added a second
  // time, and each note is reported as stored.
  if (cursor >= source.byte_end) {
    // Committed before; the write keeps a state that loading had to rebuild.
    if (auto ok = state::write_state(store, *state); !ok) return std::unexpected(ok.error());
    return std::vector<bool>(notes.size(), true);
  }
  // With the position at 100, a range from 150 would leave a gap and one from 50 would consume
  // bytes twice.
  if (cursor != source.byte_start)
    return std::unexpected(MemoryError::MalformedRaw{"memory source range does not begin at the durable cursor"});

  auto repair = repair_extraction_batch(store, source, *state);
  if (!repair) return std::unexpected(repair.error());
  std::vector<bool> stored;
  if (repair->on_disk) {
    // The notes on disk may differ from the ones passed in, so the published count is taken from
    // them. rejected_candidates keeps the caller's value.
    counts.ineligible_ranges = 0;
    counts.abstentions = 0;
    counts.published_accounts = repair->task_candidates;
    stored.assign(notes.size(), true);
  } else {
    for (const auto& n : notes) {
      auto was_there = store::raw_files::write_raw(store, n);
      if (!was_there) return std::unexpected(was_there.error());
      stored.push_back(*was_there);
    }
    for (const auto& n : notes) {
      auto key = store.scope_key(n.scope);
      if (!key) return std::unexpected(key.error());
      auto name = dovek_memory::raw_files::raw_note_file_name(n.source);
      if (!name) return std::unexpected(name.error());
      state->index_note(*key, *name, n);
    }
  }
  auto learning_key = store.scope_key(store.project() ? MemoryScope::Project : MemoryScope::Global);
  if (!learning_key) return std::unexpected(learning_key.error());
  // operator[] creates the scope's record if this is its first entry.
  state::LearningCounts& learning = state->scopes[*learning_key].learning;
  add_saturating(learning.ineligible_ranges, counts.ineligible_ranges);
  add_saturating(learning.abstentions, counts.abstentions);
  add_saturating(learning.rejected_candidates, counts.rejected_candidates);
  add_saturating(learning.published_accounts, counts.published_accounts);
  // The range and its hash are recorded together; cursor_holds later rehashes exactly these bytes.
  state->advance_session(source.session_id, source.byte_start, source.byte_end, source.content_hash);
  if (auto ok = state::write_state(store, *state); !ok) return std::unexpected(ok.error());
  return stored;
}

}  // namespace dovek_memory::store::cursor
