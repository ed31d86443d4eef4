/*
 * Deletes an entry from a scope's curated text and from its raw notes so that an interrupted
 * deletion can be completed later. run_forget first works out all changes in memory, then writes
 * the intent to disk, and only then does apply change the notes, the state and the curated text,
 * removing the intent last. While the intent file exists, the deletion counts as pending, and the
 * next run resumes from the ids and file names recorded in it. The scope lock is taken before the
 * state lock throughout.
 */
#include "memory/forget.h"

#include "formats/record.h"
#include "fs/atomic.h"
#include "fs/entry.h"
#include "memory/curated.h"
#include "memory/files.h"
#include "memory/lock.h"
#include "memory/raw.h"
#include "memory/raw_files.h"
#include "memory/state.h"
#include "memory/store.h"
#include "text/text.h"

namespace dovek_memory::forget {

// The quoted names are the keys of the pending record on disk. Renaming one would affect records
// that an interrupted deletion has already left behind.
constexpr auto describe(dovek_formats::tag_t<ForgetIntent>) {
  using namespace dovek_formats;
  return record<ForgetIntent>("ForgetIntent", req("text", &ForgetIntent::text), req("sources", &ForgetIntent::sources),
                              req("files", &ForgetIntent::files), req("remove_literal", &ForgetIntent::remove_literal));
}

std::string write_pending_forget(const ForgetIntent& intent) { return dovek_formats::to_json(intent); }

// A record that does not decode is an error and not an absent record, so a pending deletion is not
// silently forgotten.
std::expected<ForgetIntent, MemoryError> read_pending_forget(std::string_view bytes) {
  auto read = dovek_formats::from_json<ForgetIntent>(bytes);
  if (!read) return std::unexpected(MemoryError(std::move(read.error())));
  return std::move(*read);
}

namespace {

using raw::RawMemoryNote;

// A raw note as the deletion will write it.
struct PlannedRewrite {
  // The path under which the listing found the note; the rewrite replaces that same file.
  std::filesystem::path path;
  // The note as it is after the removal, not as it was read.
  RawMemoryNote note;
  // Zero occurs only on a resumed run. It marks a note that already lacks the candidates and needs
  // only its index entry renewed.
  size_t removed = 0;
};

[[nodiscard]] std::expected<void, MemoryError> write_private(const std::filesystem::path& path,
                                                             std::string_view bytes) {
  if (auto ok = dovek_fs::atomic::atomic_write_private_detailed(path, bytes); !ok)
    return std::unexpected(MemoryError(ok.error().error));
  return {};
}

// The scope's raw notes the deletion rewrites, in directory order; `sources` gains the ids of the
// candidates removed.
[[nodiscard]] std::expected<std::vector<PlannedRewrite>, MemoryError> plan_raw_notes(
    const store::MemoryStore& store, MemoryScope scope, std::optional<std::string_view> literal, bool resume,
    ForgetIntent& intent) {
  std::vector<PlannedRewrite> plan;
  auto exists = store.scope_dir_exists(scope);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return plan;
  auto paths = store.scope_paths(scope);
  if (!paths) return std::unexpected(paths.error());
  auto listing = files::open_dir_if_present(paths->raw_dir);
  if (!listing) return std::unexpected(listing.error());
  if (!*listing) return plan;
  while (true) {
    auto entry = (*listing)->next();
    if (!entry) return std::unexpected(MemoryError(entry.error()));
    if (!*entry) break;
    const std::string& name = (*entry)->name;
    if (!raw_files::has_md_extension(name)) continue;
    // A resumed run keeps to the files the first run recorded, so notes added since are left
    // alone.
    if (resume && !intent.files.contains(name)) continue;
    const std::filesystem::path path = paths->raw_dir / name;
    auto text = files::read_private_text(path, files::kRawNoteLimit);
    if (!text) return std::unexpected(text.error());
    // The file vanished between the listing and the read, so there is nothing left in it to
    // delete.
    if (!*text) continue;
    // A note that does not parse stops the whole deletion instead of being passed over, since it
    // might hold the entry.
    auto note = RawMemoryNote::parse_in_scope(**text, scope);
    if (!note) return std::unexpected(note.error());
    auto kept = note->retain_candidates(literal, intent.sources);
    if (!kept) return std::unexpected(kept.error());
    auto& [rewritten, removed] = *kept;
    if (removed == 0) {
      // A file that an interrupted run rewrote already stays in the plan.
      auto file_name = raw_files::raw_note_file_name(note->source);
      if (!file_name) return std::unexpected(file_name.error());
      // On a fresh run `intent.files` is still empty here, so a note that loses nothing is always
      // left out of the plan.
      if (!intent.files.contains(*file_name)) continue;
    } else {
      // The ids of the removed candidates are collected for two uses: run_forget drops the curated
      // topics that cite them, and a resumed run finds the same candidates by them.
      raw::removed_candidate_ids(note->candidates, rewritten.candidates, intent.sources);
    }
    plan.push_back({path, std::move(rewritten), removed});
  }
  return plan;
}

// Step by step what the plan says; the caller turns a failure into an interrupted deletion.
[[nodiscard]] std::expected<void, MemoryError> apply(const store::MemoryStore& store, MemoryScope scope,
                                                     const std::vector<PlannedRewrite>& plan,
                                                     const std::optional<curated::CuratedMemory>& curated_edit) {
  // A deletion that touches only the curated text leaves the state alone.
  if (!plan.empty()) {
    auto state = state::load_or_rebuild_state(store);
    if (!state) return std::unexpected(state.error());
    auto key = store.scope_key(scope);
    if (!key) return std::unexpected(key.error());
    for (const auto& rewrite : plan) {
      // A note that needs no rewrite is still indexed below, because the earlier run may have
      // stopped after writing the note but before writing the state.
      if (rewrite.removed > 0) {
        auto text = rewrite.note.to_markdown();
        if (!text) return std::unexpected(text.error());
        if (auto ok = write_private(rewrite.path, *text); !ok) return ok;
      }
      auto file_name = raw_files::raw_note_file_name(rewrite.note.source);
      if (!file_name) return std::unexpected(file_name.error());
      state->index_note(*key, *file_name, rewrite.note);
    }
    if (auto ok = state::refresh_recent_raw_files(store, scope, *state); !ok) return ok;
    // The state is written once, after all the notes, so the stored index does not describe a
    // rewrite that has not happened yet.
    if (auto ok = state::write_state(store, *state); !ok) return ok;
  }
  if (curated_edit) {
    if (auto ok = store.write_curated(scope, curated_edit->text()); !ok) return ok;
  }
  // This must stay the last step. Removing the record earlier would leave a failure in the
  // remaining steps with nothing to resume from.
  return remove_pending_forget_file(store, scope);
}

[[nodiscard]] std::expected<lock::MemoryLock, MemoryError> lock_scope(const store::MemoryStore& store,
                                                                      MemoryScope scope) {
  auto name = store.scope_lock_name(scope);
  if (!name) return std::unexpected(name.error());
  return lock::MemoryLock::acquire(store, *name, 0);
}

}  // namespace

// Takes no locks itself; the callers hold the scope lock and the state lock around it. With
// `resume` the intent is the one read from disk, otherwise it holds just the text and is filled in
// here.
std::expected<ForgetCounts, MemoryError> run_forget(const store::MemoryStore& store, MemoryScope scope,
                                                    ForgetIntent intent, bool resume) {
  auto text = store.read_curated_text(scope);
  if (!text) return std::unexpected(text.error());
  // A scope without curated text starts from the template, so a deletion that concerns only raw
  // notes can still run.
  auto memory =
      curated::CuratedMemory::parse(*text ? std::move(**text) : std::string(curated::CuratedMemory::kTemplate));
  if (!memory) return std::unexpected(memory.error());

  std::optional<std::string_view> literal;
  if (!resume) {
    // The result is dropped here and only the error counts: text that cannot be matched is refused
    // before anything is planned. The block itself is removed further down, after the topics.
    if (auto checked = memory->remove_matching_block(intent.text); !checked) return std::unexpected(checked.error());
    // The sources of a matching learned topic are deleted along with it, even where the raw
    // candidate is worded differently from the entry.
    for (auto& id : curated::matching_topic_source_ids(memory->learned_topics(), intent.text))
      intent.sources.insert(std::move(id));
    literal = intent.text;
  }
  // Has to come before the topics are removed, because planning adds the ids of deleted candidates
  // to `intent.sources`.
  auto plan = plan_raw_notes(store, scope, literal, resume, intent);
  if (!plan) return std::unexpected(plan.error());

  auto topics = memory->remove_topics_citing(intent.sources);
  if (!topics) return std::unexpected(topics.error());
  bool changed = topics->changed;
  curated::CuratedMemory edited = std::move(topics->memory);
  bool literal_removed = false;
  // When resumed, the block is looked for only if the first run found one to remove, so the
  // resumed run does not go further than the first had decided.
  if (!resume || intent.remove_literal) {
    auto block = edited.remove_matching_block(intent.text);
    if (!block) return std::unexpected(block.error());
    literal_removed = block->changed;
    changed = changed || block->changed;
    edited = std::move(block->memory);
  }
  uint64_t removed = 0;
  for (const auto& rewrite : *plan) removed += rewrite.removed;

  if (!resume) {
    // Only a fresh run can report that nothing was found, and it does so before anything is
    // written. A resumed run may find all its work done and still has to remove the record.
    if (removed == 0 && !changed) return std::unexpected(MemoryError::EntryNotFound{});
    // Records what was found, so that a resumed run need not decide again.
    intent.remove_literal = literal_removed;
    for (const auto& rewrite : *plan) {
      auto file_name = raw_files::raw_note_file_name(rewrite.note.source);
      if (!file_name) return std::unexpected(file_name.error());
      // Notes are recorded by the file name derived from their source, the same name the planning
      // compares on a resumed run.
      intent.files.insert(std::move(*file_name));
    }
    const std::string record = write_pending_forget(intent);
    // load_pending_forget reads with the same limit, so a larger record could be written but never
    // read back to finish the deletion.
    if (record.size() > files::kPendingForgetLimit)
      return std::unexpected(MemoryError::EntryTooLarge{files::kPendingForgetLimit});
    auto path = store.pending_forget_file(scope);
    if (!path) return std::unexpected(path.error());
    if (auto ok = write_private(*path, record); !ok) return std::unexpected(ok.error());
  }
  // From here on the plan is on disk: a failure leaves it for the next run to complete.
  if (auto ok = apply(store, scope, *plan, changed ? std::optional(std::move(edited)) : std::nullopt); !ok)
    return std::unexpected(MemoryError::forget_interrupted(std::move(ok.error())));
  // The curated part counts as 1 however many topics and blocks went. Two candidates removed
  // together with one block give 1 and 2. A resumed run counts only what it removed itself.
  return ForgetCounts{changed ? 1u : 0u, removed};
}

std::expected<ForgetCounts, MemoryError> forget_in_scope(const store::MemoryStore& store, MemoryScope scope,
                                                         std::string_view text, bool resume) {
  if (dovek_text::trim_white_space(text).empty()) return std::unexpected(MemoryError::EmptyEntry{});
  if (text.size() > files::kEntryLimit) return std::unexpected(MemoryError::EntryTooLarge{files::kEntryLimit});
  // finish_pending_forget takes the locks in the same order. Taking them the other way round in
  // one place could leave two processes each holding the lock the other one needs.
  auto scope_lock = lock_scope(store, scope);
  if (!scope_lock) return std::unexpected(scope_lock.error());
  auto state_lock = lock::MemoryLock::acquire(store, lock::kStateLock, 0);
  if (!state_lock) return std::unexpected(state_lock.error());
  auto pending = load_pending_forget(store, scope);
  if (!pending) return std::unexpected(pending.error());
  if (*pending) {
    // Compared before the intent is moved into run_forget on the next line.
    const bool same = (*pending)->text == text;
    auto resumed = run_forget(store, scope, std::move(**pending), /*resume=*/true);
    // The pending deletion was for this very text, so its result, success or failure, is the
    // caller's answer and no second run follows.
    if (same) return resumed;
    if (!resumed) {
      // The caller asked about another entry: it gets the cause of the earlier deletion's failure.
      if (const auto* interrupted = resumed.error().get<MemoryError::ForgetInterrupted>())
        return std::unexpected(*interrupted->inner);
      return std::unexpected(resumed.error());
    }
  }
  // By now nothing is pending: either there was no record, or it concerned another text and has
  // been completed. A caller that only wanted to resume gets zero counts.
  if (resume) return ForgetCounts{};
  return run_forget(store, scope, ForgetIntent{.text = std::string(text)}, /*resume=*/false);
}

std::expected<bool, MemoryError> has_pending_forget(const store::MemoryStore& store, MemoryScope scope) {
  auto exists = store.scope_dir_exists(scope);
  // Passes on an error as it is, and a missing scope folder as false.
  if (!exists || !*exists) return exists;
  auto path = store.pending_forget_file(scope);
  if (!path) return std::unexpected(path.error());
  auto st = dovek_fs::file::symlink_status(*path);
  // Whatever stands at the path counts as pending, even a link. Reading it later is what refuses a
  // link.
  if (st) return true;
  if (st.error().kind() == dovek_fs::io::ErrorKind::NotFound) return false;
  return std::unexpected(MemoryError(st.error()));
}

// None means that no deletion is pending; a record that is too large, not a regular file or
// undecodable is an error.
std::expected<std::optional<ForgetIntent>, MemoryError> load_pending_forget(const store::MemoryStore& store,
                                                                            MemoryScope scope) {
  auto exists = store.scope_dir_exists(scope);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::nullopt;
  auto path = store.pending_forget_file(scope);
  if (!path) return std::unexpected(path.error());
  auto bytes = files::read_private_file(*path, files::kPendingForgetLimit);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::nullopt;
  auto intent = read_pending_forget(**bytes);
  if (!intent) return std::unexpected(intent.error());
  return std::move(*intent);
}

std::expected<void, MemoryError> remove_pending_forget_file(const store::MemoryStore& store, MemoryScope scope) {
  auto path = store.pending_forget_file(scope);
  if (!path) return std::unexpected(path.error());
  auto removed = dovek_fs::file::remove_file(*path);
  // A record that is already gone counts as removed, so the step can be repeated.
  if (!removed && removed.error().kind() != dovek_fs::io::ErrorKind::NotFound)
    return std::unexpected(MemoryError(removed.error()));
  return {};
}

// Looks for a record before locking, so the usual case with nothing pending needs no lock.
std::expected<void, MemoryError> finish_pending_forget(const store::MemoryStore& store, MemoryScope scope) {
  auto pending = has_pending_forget(store, scope);
  if (!pending) return std::unexpected(pending.error());
  if (!*pending) return {};
  auto scope_lock = lock_scope(store, scope);
  if (!scope_lock) return std::unexpected(scope_lock.error());
  return finish_pending_forget_locked(store, scope);
}

// For callers that already hold the scope lock. It checks again itself, because another process
// may have completed the deletion while the caller waited for that lock.
std::expected<void, MemoryError> finish_pending_forget_locked(const store::MemoryStore& store, MemoryScope scope) {
  auto pending = has_pending_forget(store, scope);
  if (!pending) return std::unexpected(pending.error());
  if (!*pending) return {};
  auto state_lock = lock::MemoryLock::acquire(store, lock::kStateLock, 0);
  if (!state_lock) return std::unexpected(state_lock.error());
  // Read only under the state lock, so the intent that is run is the one current at that moment.
  auto intent = load_pending_forget(store, scope);
  if (!intent) return std::unexpected(intent.error());
  if (!*intent) return {};
  auto done = run_forget(store, scope, std::move(**intent), /*resume=*/true);
  if (!done) return std::unexpected(done.error());
  return {};
}

// Depending on the store, either completes the pending deletion or refuses to go on with
// PendingForget, leaving the files untouched. With nothing pending, both ways succeed.
std::expected<void, MemoryError> settle_pending_forget(const store::MemoryStore& store, MemoryScope scope) {
  if (store.explicit_writes()) return finish_pending_forget(store, scope);
  auto pending = has_pending_forget(store, scope);
  if (!pending) return std::unexpected(pending.error());
  if (*pending) return std::unexpected(MemoryError::PendingForget{scope});
  return {};
}

}  // namespace dovek_memory::forget
