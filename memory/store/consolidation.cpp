/*
 * Turns a scope's raw notes into learned text in MEMORY.md and later trims the notes.
 * prepare_consolidation gathers unconsumed candidates and the existing learned topics into a
 * lease, commit_consolidation applies the result worked out from that lease, and
 * prune_consumed_raw cuts old, fully consumed notes down to their tasks. The lease doesn't carry
 * the scope's lock, so commit compares its snapshot and supplied ids with the disk before writing.
 * MEMORY.md, the note stamps and the state record have to agree, so commit writes them in a fixed
 * order and undoes the earlier writes when a later one fails.
 */
#include "memory/store/consolidation.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "fs/atomic.h"
#include "log/log.h"
#include "memory/curated.h"
#include "memory/files.h"
#include "memory/forget.h"
#include "memory/raw.h"
#include "memory/raw_files.h"
#include "memory/state.h"
#include "memory/store.h"
#include "memory/store/curated.h"
#include "text/utf8.h"

namespace dovek_memory::store::consolidation {

namespace {

using dovek_memory::consolidation::append_learned_topic;
using dovek_memory::consolidation::ConsolidationCandidate;
using dovek_memory::curated::CuratedMemory;
using raw::RawMemoryNote;

constexpr std::string_view kConsolidationTarget = "dovek_memory::store::consolidation";

// `now` minus `then`, clamped to the 64-bit range.
int64_t seconds_since(int64_t then, int64_t now) {
  int64_t out = 0;
  if (!__builtin_sub_overflow(now, then, &out)) return out;
  // With `then` at the lowest 64-bit value and `now` at 1 the true difference doesn't fit, and the
  // largest value is returned. Wrapping would give a negative age and make a very old time look
  // recent.
  return now > then ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Stops at the largest value instead of wrapping, so a huge sum can't come out small and slip
// under the budget.
uint64_t add_capped(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

// Tasks take no part in consolidation: they are not supplied as candidates, don't hold back a
// note's stamp and don't count when pruning decides whether a note is consumed.
bool is_task(const raw::MemoryCandidate& c) { return c.category == raw::kTaskCategory; }

// The names of the raw folder's notes in ascending byte order, so a run sees the oldest first
// whatever order the system lists them in; none when the folder does not exist.
[[nodiscard]] std::expected<std::optional<std::vector<std::string>>, MemoryError> note_names(
    const std::filesystem::path& raw_dir) {
  auto listing = files::open_dir_if_present(raw_dir);
  if (!listing) return std::unexpected(std::move(listing.error()));
  if (!*listing) return std::nullopt;
  std::vector<std::string> names;
  while (true) {
    auto entry = (*listing)->next();
    // An error drops the names gathered so far, so a caller can't take part of the folder for the
    // whole.
    if (!entry) return std::unexpected(MemoryError(std::move(entry.error())));
    if (!*entry) break;
    if (dovek_memory::raw_files::has_md_extension((*entry)->name)) names.push_back(std::move((*entry)->name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The exact text is kept beside the parsed note so that a failed commit can put the file back byte
// for byte.
struct ReadNote {
  std::string text;
  RawMemoryNote note;
};

// The note of a scope's raw file; none when the file went meanwhile.
[[nodiscard]] std::expected<std::optional<ReadNote>, MemoryError> read_note(const std::filesystem::path& path,
                                                                            MemoryScope scope) {
  auto text = files::read_private_text(path, files::kRawNoteLimit);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::nullopt;
  auto note = RawMemoryNote::parse_in_scope(**text, scope);
  if (!note) return std::unexpected(std::move(note.error()));
  return ReadNote{std::move(**text), std::move(*note)};
}

// Calls `visit(path, read note)` for every raw note of the scope in name order; a missing folder
// visits nothing. The first error of a read or of `visit` ends the walk.
template <class Visit>
[[nodiscard]] std::expected<bool, MemoryError> for_each_note(const std::filesystem::path& raw_dir, MemoryScope scope,
                                                             Visit visit) {
  // All names are gathered before the first visit, so a visitor may replace files in the folder
  // without disturbing the listing.
  auto names = note_names(raw_dir);
  if (!names) return std::unexpected(std::move(names.error()));
  // False tells the caller that the folder is missing. An empty folder gives true, and so does a
  // walk that the visitor ended early.
  if (!*names) return false;
  for (const std::string& name : **names) {
    const std::filesystem::path path = raw_dir / name;
    auto note = read_note(path, scope);
    if (!note) return std::unexpected(std::move(note.error()));
    // A note deleted between the listing and this read is passed over and doesn't fail the walk.
    if (!*note) continue;
    // The visitor owns the note it is handed and may change it or move from it. When it returns
    // false the walk ends without an error.
    std::expected<bool, MemoryError> go_on = visit(path, std::move(**note));
    if (!go_on) return go_on;
    if (!*go_on) break;
  }
  return true;
}

// `contributing_notes` counts the notes that gave at least one candidate, not the candidates,
// because prepare's minimum is set in notes.
struct Collected {
  std::vector<ConsolidationCandidate> candidates;
  size_t contributing_notes = 0;
  bool raw_dir_exists = false;
};

// The unconsumed non-task candidates of the notes whose ranges can no longer be rewound, oldest
// note first, until the next note would break the budget.
[[nodiscard]] std::expected<Collected, MemoryError> collect_consolidation_candidates(
    const std::filesystem::path& raw_dir, MemoryScope scope, const state::MemoryState& state,
    const std::set<std::string>& consumed) {
  Collected out;
  uint64_t total = 0;
  auto walked = for_each_note(raw_dir, scope, [&](const std::filesystem::path&, ReadNote read) {
    const RawMemoryNote& note = read.note;
    // A note of another version, or one the state doesn't list as processed, is skipped but
    // doesn't end the walk.
    if (note.version != raw::kCurrentVersion || !state.has_processed(note))
      return std::expected<bool, MemoryError>(true);
    // A note's candidates wait here until its whole cost is known, so a note is supplied with all
    // its open candidates or with none.
    std::vector<ConsolidationCandidate> taken;
    uint64_t cost = 0;
    for (const auto& c : note.candidates) {
      if (is_task(c) || consumed.contains(c.id)) continue;
      // An id of 10 bytes, a category of 8 and a text of 200 cost 218 plus kCandidateOverhead.
      // Sizes are in bytes, not characters.
      cost =
          add_capped(cost, add_capped(c.id.size() + c.category.size(), add_capped(c.text.size(), kCandidateOverhead)));
      taken.push_back({c.id, c.category, c.text, note.source.generated_at});
    }
    if (taken.empty()) return std::expected<bool, MemoryError>(true);
    total = add_capped(total, cost);
    // The walk stops at the first note that doesn't fit and doesn't try smaller ones behind it, so
    // a newer note can't overtake an older one. With a budget of 1000 and notes costing 600, 300
    // and 200, the first two are taken for 900 and the third, at 1100, ends the walk. A total
    // equal to the budget still fits.
    if (total > kCandidateBudget) return std::expected<bool, MemoryError>(false);
    std::move(taken.begin(), taken.end(), std::back_inserter(out.candidates));
    ++out.contributing_notes;
    return std::expected<bool, MemoryError>(true);
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  out.raw_dir_exists = *walked;
  return out;
}

// Every candidate id of every raw note of the scope, of every category.
[[nodiscard]] std::expected<std::set<std::string>, MemoryError> raw_candidate_ids(const std::filesystem::path& raw_dir,
                                                                                  MemoryScope scope) {
  // Notes are read whatever their version or stamp, since commit only asks whether the supplied
  // ids are still there. A missing folder gives an empty set.
  std::set<std::string> ids;
  auto walked = for_each_note(raw_dir, scope, [&](const std::filesystem::path&, ReadNote read) {
    for (auto& c : read.note.candidates) ids.insert(std::move(c.id));
    return std::expected<bool, MemoryError>(true);
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return ids;
}

// One planned rewrite of a note: `previous` is the text as it was read, for a rollback, and
// `updated` is the same note with its stamp.
struct RawConsolidationUpdate {
  std::filesystem::path path;
  std::string previous;
  std::string updated;
};

// The notes a commit stamps: not stamped yet, with non-task candidates that are all consumed now.
[[nodiscard]] std::expected<std::vector<RawConsolidationUpdate>, MemoryError> consolidation_raw_updates(
    const std::filesystem::path& raw_dir, MemoryScope scope, const std::set<std::string>& consumed, int64_t now) {
  std::vector<RawConsolidationUpdate> plan;
  auto walked = for_each_note(raw_dir, scope, [&](const std::filesystem::path& path, ReadNote read) {
    RawMemoryNote& note = read.note;
    // Needed because `all_consumed` stays true when there is nothing to check; without it a note
    // holding only tasks would be stamped.
    bool any = false;
    bool all_consumed = true;
    for (const auto& c : note.candidates) {
      if (is_task(c)) continue;
      any = true;
      all_consumed = all_consumed && consumed.contains(c.id);
    }
    // A note with candidates a and b is left unstamped while only a is consumed, and stamped by
    // the commit that consumes b. A note that has its stamp keeps it, so its retention time
    // doesn't start over.
    if (note.consolidated_at || !any || !all_consumed) return std::expected<bool, MemoryError>(true);
    note.consolidated_at = now;
    auto rendered = note.to_markdown();
    if (!rendered) return std::expected<bool, MemoryError>(std::unexpected(std::move(rendered.error())));
    plan.push_back({path, std::move(read.text), std::move(*rendered)});
    return std::expected<bool, MemoryError>(true);
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return plan;
}

// Differs from MemoryStore::write_curated in that a replacement whose folder sync failed counts as
// written. Commit returns at once when this call fails, without a rollback, so an error must mean
// that MEMORY.md was not replaced.
[[nodiscard]] std::expected<void, MemoryError> write_curated_lenient(const MemoryStore& store, MemoryScope scope,
                                                                     std::string_view text) {
  if (text.size() > files::kCuratedLimit) return std::unexpected(MemoryError::EntryTooLarge{files::kCuratedLimit});
  if (auto ok = store.ensure_scope_dirs(scope); !ok) return ok;
  auto paths = store.scope_paths(scope);
  if (!paths) return std::unexpected(std::move(paths.error()));
  return memory_atomic_write(paths->memory_file, text);
}

// Restores what a failed commit already wrote, the last write first; the failure that started it
// is returned unless a restore fails too.
[[nodiscard]] std::expected<void, MemoryError> rollback_consolidation(const MemoryStore& store, MemoryScope scope,
                                                                      std::span<const RawConsolidationUpdate> written,
                                                                      std::string_view curated_before,
                                                                      MemoryError cause) {
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    // A restore that fails ends the rollback, and the files still waiting keep their new text.
    if (auto ok = memory_atomic_write(it->path, it->previous); !ok) return ok;
  }
  // MEMORY.md comes last because commit writes it first. A scope that had no such file is left
  // with the template text, which commit uses in its place.
  if (auto ok = write_curated_lenient(store, scope, curated_before); !ok) return ok;
  return std::unexpected(std::move(cause));
}

std::unexpected<MemoryError> malformed_consolidation(std::string_view text) {
  return std::unexpected(MemoryError(MemoryError::MalformedRaw{std::string(text)}));
}

}  // namespace

// Splits write failures by `committed`. When it is false the error is returned; when it is true
// the new bytes are in place and only the folder sync failed, so that is logged and counts as
// success. Commit relies on this: an error means this file needs no restoring, only the ones
// written before it.
std::expected<void, MemoryError> memory_atomic_write(const std::filesystem::path& path, std::string_view bytes) {
  auto written = dovek_fs::atomic::atomic_write_private_detailed(path, bytes);
  if (written) return {};
  if (!written.error().committed) return std::unexpected(MemoryError(written.error().error));
  dovek_log::warn(kConsolidationTarget, "memory file was replaced but its parent directory sync failed",
                  {{"operation", "memory_atomic_write"},
                   {"error_category", dovek_fs::io::kind_name(written.error().error.kind())}});
  return {};
}

// An empty result means there is nothing to do now: the scope has no folder, the last run is too
// recent, the raw folder is missing or too few notes contribute. Nothing is marked as consumed
// here, so a lease that is dropped leaves its candidates open for the next run.
std::expected<std::optional<ConsolidationLease>, MemoryError> prepare_consolidation(const MemoryStore& store,
                                                                                    MemoryScope scope, int64_t now) {
  auto lock_name = store.scope_lock_name(scope);
  if (!lock_name) return std::unexpected(std::move(lock_name.error()));
  auto exists = store.scope_dir_exists(scope);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::nullopt;
  // A pending deletion is finished before any note is read, so that text on its way out isn't
  // supplied as a candidate.
  if (auto finished = forget::finish_pending_forget(store, scope); !finished)
    return std::unexpected(std::move(finished.error()));
  // The name differs from the scope's own lock, `consolidation-global` against `global`, so the
  // scope's lock can stay free while the result is being worked out. The lock moves into the lease
  // and thus outlives this call, keeping a second consolidation of the scope out.
  auto lock = lock::MemoryLock::acquire(store, "consolidation-" + *lock_name, /*wait_seconds=*/0);
  if (!lock) return std::unexpected(std::move(lock.error()));

  auto state = state::load_or_rebuild_state(store);
  if (!state) return std::unexpected(std::move(state.error()));
  auto key = store.scope_key(scope);
  if (!key) return std::unexpected(std::move(key.error()));
  // Stands in for a scope without a record, so that the lookup needn't insert one. It is static
  // because `record` is a reference to it.
  static const state::MemoryScopeState kNoRecord;
  auto record_it = state->scopes.find(*key);
  const state::MemoryScopeState& record = record_it == state->scopes.end() ? kNoRecord : record_it->second;
  // With an interval of 3600, a last run at 1000 and `now` at 4000, the age is 3000 and there is
  // no run yet; from 4600 on there is.
  if (record.last_consolidated_at && seconds_since(*record.last_consolidated_at, now) < kConsolidationInterval)
    return std::nullopt;

  auto paths = store.scope_paths(scope);
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto collected = collect_consolidation_candidates(paths->raw_dir, scope, *state, record.consumed_raw_ids);
  if (!collected) return std::unexpected(std::move(collected.error()));
  // With a minimum of two, a single note with ten candidates starts no run.
  if (!collected->raw_dir_exists || collected->contributing_notes < kMinContributingNotes) return std::nullopt;

  std::set<std::string> supplied;
  for (const auto& c : collected->candidates) supplied.insert(c.id);
  // The set drops repeats, so ids a, b, a give a size of 2 against 3 candidates. Two candidates
  // under one id couldn't be marked as consumed separately.
  if (supplied.size() < collected->candidates.size())
    return malformed_consolidation("duplicate consolidation source ID");

  auto curated = curated::read_curated(store, scope);
  if (!curated) return std::unexpected(std::move(curated.error()));
  // A missing MEMORY.md is read as the fresh template. Commit falls back on kTemplate, and both
  // must be the same text, or a file that is missing both times would look edited.
  const CuratedMemory memory = *curated ? std::move(**curated) : CuratedMemory::fresh();

  // Holds the supplied ids and those the existing topics cite, because learned text that is
  // carried over rests on sources consumed in earlier runs. Commit removes topics by this same
  // set.
  std::set<std::string> allowed = supplied;
  std::string existing;
  for (const auto& topic : memory.learned_topics()) {
    append_learned_topic(existing, topic.body, topic.source_ids);
    allowed.insert(topic.source_ids.begin(), topic.source_ids.end());
  }
  return ConsolidationLease{
      .lock = std::move(*lock),
      .curated_snapshot = memory.text(),
      .input = {.existing_learned = std::move(existing),
                .candidates = std::move(collected->candidates),
                .scope = scope},
      .supplied_ids = std::move(supplied),
      .allowed_ids = std::move(allowed),
      .scope = scope,
  };
}

// Takes the lease by value, so the consolidation lock stays held until the writes or their
// rollback are done. The checks, the new text, the new state and the note plan all come before the
// first write to a memory file; a failure up to there needs no rollback.
std::expected<void, MemoryError> commit_consolidation(const MemoryStore& store, ConsolidationLease lease,
                                                      ConsolidationResult result, int64_t now) {
  // The sets must be equal: with a and b supplied, a result that consumed only a is refused, and
  // so is one that adds c.
  if (result.consumed_source_ids != lease.supplied_ids)
    return malformed_consolidation("consolidation result does not match its lease");
  const MemoryScope scope = lease.scope;
  auto lock_name = store.scope_lock_name(scope);
  if (!lock_name) return std::unexpected(std::move(lock_name.error()));
  auto paths = store.scope_paths(scope);
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto scope_lock = lock::MemoryLock::acquire(store, *lock_name, /*wait_seconds=*/0);
  if (!scope_lock) return std::unexpected(std::move(scope_lock.error()));

  auto pending = forget::has_pending_forget(store, scope);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // Checked under the scope's lock. A deletion recorded since prepare may concern text the result
  // was built from, so the result is given up.
  if (*pending) return std::unexpected(MemoryError::ConcurrentEdit{});
  auto text = store.read_curated_text(scope);
  if (!text) return std::unexpected(std::move(text.error()));
  const std::string before = *text ? std::move(**text) : std::string(CuratedMemory::kTemplate);
  auto current = CuratedMemory::parse(before);
  if (!current) return std::unexpected(std::move(current.error()));
  auto present = raw_candidate_ids(paths->raw_dir, scope);
  if (!present) return std::unexpected(std::move(present.error()));
  // Both are std::set and therefore sorted, as std::includes requires. Supplied a and c pass
  // against present a, b and c: a note added since prepare does no harm, a supplied id that is
  // gone does.
  const bool all_present =
      std::includes(present->begin(), present->end(), lease.supplied_ids.begin(), lease.supplied_ids.end());
  // The text is compared byte for byte, so even a changed space in MEMORY.md since prepare refuses
  // the result.
  if (before != lease.curated_snapshot || !all_present) return std::unexpected(MemoryError::ConcurrentEdit{});

  // Every topic the model was shown goes, and any that cites a supplied candidate; the answer
  // carries what is to stay of them. Text without sources stays.
  auto kept = current->remove_topics_citing(lease.allowed_ids);
  if (!kept) return std::unexpected(std::move(kept.error()));
  std::expected<CuratedMemory, MemoryError> next = [&]() -> std::expected<CuratedMemory, MemoryError> {
    // With only white space left, the result takes over the learned section. Otherwise it is
    // joined to the full text so that the kept topics survive, and the joined text is parsed again
    // before use.
    if (dovek_text::trim_white_space(kept->memory.learned()).empty())
      return kept->memory.replace_learned(result.learned_text);
    std::string joined = kept->memory.text();
    // Puts a blank line before the new text: an ending without a newline gains two, one newline
    // gains one more, and two stay as they are.
    if (!joined.ends_with("\n\n")) joined += joined.ends_with('\n') ? "\n" : "\n\n";
    joined += result.learned_text;
    return CuratedMemory::parse(std::move(joined));
  }();
  if (!next) return std::unexpected(std::move(next.error()));

  // Taken after the scope's lock, in the same order as in prune_consumed_raw. It is held from
  // loading the state to writing it, because the state covers all scopes and another holder's
  // change would otherwise be overwritten.
  auto state_lock = lock::MemoryLock::acquire(store, lock::kStateLock, /*wait_seconds=*/0);
  if (!state_lock) return std::unexpected(std::move(state_lock.error()));
  auto state = state::load_or_rebuild_state(store);
  if (!state) return std::unexpected(std::move(state.error()));
  auto key = store.scope_key(scope);
  if (!key) return std::unexpected(std::move(key.error()));
  // Creates the record on a scope's first commit. The changes below stay in memory until the state
  // is written at the end.
  state::MemoryScopeState& record = state->scopes[*key];
  record.consumed_raw_ids.insert(result.consumed_source_ids.begin(), result.consumed_source_ids.end());
  record.last_consolidated_at = now;
  record.last_consolidation_error.reset();
  // Planned with the widened set, so a note whose candidate a was consumed in an earlier run and b
  // in this one is stamped now.
  auto plan = consolidation_raw_updates(paths->raw_dir, scope, record.consumed_raw_ids, now);
  if (!plan) return std::unexpected(std::move(plan.error()));

  // MEMORY.md goes first and the state last. The state is what marks ids as consumed, so a stop in
  // between leaves them open to be supplied again; the reverse order could mark them consumed with
  // their content in no learned text.
  if (auto ok = write_curated_lenient(store, scope, next->text()); !ok) return ok;
  for (size_t i = 0; i < plan->size(); ++i) {
    // If the write at index 2 fails, first(2) restores index 1, then index 0. The failed file was
    // not replaced and is left out.
    if (auto ok = memory_atomic_write((*plan)[i].path, (*plan)[i].updated); !ok)
      return rollback_consolidation(store, scope, std::span(*plan).first(i), before, std::move(ok.error()));
  }
  if (auto ok = state::write_state_lenient(store, *state); !ok)
    return rollback_consolidation(store, scope, *plan, before, std::move(ok.error()));
  return {};
}

// Returns how many notes were cut down to their tasks, then drops consumed ids that no kept note
// holds. Notes rewritten before an error stay rewritten.
std::expected<uint64_t, MemoryError> prune_consumed_raw(const MemoryStore& store, MemoryScope scope, int64_t now) {
  auto lock_name = store.scope_lock_name(scope);
  if (!lock_name) return std::unexpected(std::move(lock_name.error()));
  auto exists = store.scope_dir_exists(scope);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return 0;
  auto scope_lock = lock::MemoryLock::acquire(store, *lock_name, /*wait_seconds=*/0);
  if (!scope_lock) return std::unexpected(std::move(scope_lock.error()));
  auto state_lock = lock::MemoryLock::acquire(store, lock::kStateLock, /*wait_seconds=*/0);
  if (!state_lock) return std::unexpected(std::move(state_lock.error()));

  auto state = state::load_or_rebuild_state(store);
  if (!state) return std::unexpected(std::move(state.error()));
  auto key = store.scope_key(scope);
  if (!key) return std::unexpected(std::move(key.error()));
  auto record = state->scopes.find(*key);
  if (record == state->scopes.end()) return 0;
  // Looked at again now that the locks are held, as the folder may have gone since. The first
  // check spares a scope without a folder the locking.
  exists = store.scope_dir_exists(scope);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return 0;
  auto paths = store.scope_paths(scope);
  if (!paths) return std::unexpected(std::move(paths.error()));

  const std::set<std::string>& consumed = record->second.consumed_raw_ids;
  std::set<std::string> present;
  uint64_t pruned = 0;
  auto walked = for_each_note(paths->raw_dir, scope, [&](const std::filesystem::path& path, ReadNote read) {
    const RawMemoryNote& note = read.note;
    std::vector<std::string> ids;
    for (const auto& c : note.candidates)
      if (!is_task(c)) ids.push_back(c.id);
    // With a retention of 86400 seconds a note stamped at 1000 is due from 87400 on. A note
    // without a stamp is not due at any age.
    const bool due = note.consolidated_at && seconds_since(*note.consolidated_at, now) >= kRawRetentionSeconds;
    const bool all_consumed =
        std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return consumed.contains(id); });
    // A kept note's ids are remembered so that they stay in the consumed set; losing them would
    // let a later run supply them again. The test for no ids is needed because all_of is true for
    // an empty list, and a note holding only tasks would be rewritten on every run.
    if (!due || ids.empty() || !all_consumed) {
      present.insert(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
      return std::expected<bool, MemoryError>(true);
    }
    auto stripped = note.prune_to_tasks();
    if (!stripped) return std::expected<bool, MemoryError>(std::unexpected(std::move(stripped.error())));
    auto rendered = stripped->to_markdown();
    if (!rendered) return std::expected<bool, MemoryError>(std::unexpected(std::move(rendered.error())));
    if (auto ok = memory_atomic_write(path, *rendered); !ok)
      return std::expected<bool, MemoryError>(std::unexpected(std::move(ok.error())));
    ++pruned;
    return std::expected<bool, MemoryError>(true);
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  // With the raw folder missing, `present` is empty without any note having been read, and
  // narrowing would erase the whole consumed set.
  if (!*walked) return pruned;

  std::set<std::string> narrowed;
  // Consumed a, b, c and present b, d leave b: a and c are in no kept note, and d was not
  // consumed.
  std::set_intersection(consumed.begin(), consumed.end(), present.begin(), present.end(),
                        std::inserter(narrowed, narrowed.end()));
  if (narrowed == consumed) return pruned;
  record->second.consumed_raw_ids = std::move(narrowed);
  // Written after the notes, so a failure leaves surplus ids in the state, which the next run can
  // narrow. Forgetting the ids first could leave an unpruned note whose candidates count as new.
  if (auto ok = state::write_state_lenient(store, *state); !ok) return std::unexpected(std::move(ok.error()));
  return pruned;
}

}  // namespace dovek_memory::store::consolidation
