/*
 * Converts the state value to and from JSON, keeps its cursors and per-scope indexes in step with
 * raw notes, and reads and replaces the state file. Both writers go through write_state_file,
 * which serialises first, shrinks the text if it is over the limit, and then replaces the file.
 * from_raw_notes builds a whole state by feeding notes through advance_session and index_note, so
 * a rebuilt state follows the same cursor and eviction rules as one updated note by note. Nothing
 * here takes a lock, so a caller that loads, changes and writes must hold it across all three
 * steps.
 */
#include "memory/state.h"

#include <algorithm>
#include <tuple>

#include "formats/record.h"
#include "fs/atomic.h"
#include "log/log.h"
#include "memory/files.h"
#include "memory/raw_files.h"
#include "memory/store.h"
#include "session-store/index.h"
#include "text/unicode_class.h"

namespace dovek_memory::state {

// The array form of a record must hold the optionals below; the other fields fall back to their
// defaults when the array ends early.

constexpr auto describe(dovek_formats::tag_t<LearningCounts>) {
  using namespace dovek_formats;
  return record<LearningCounts>("LearningCounts", req("ineligible_ranges", &LearningCounts::ineligible_ranges),
                                req("abstentions", &LearningCounts::abstentions),
                                req("rejected_candidates", &LearningCounts::rejected_candidates),
                                req("published_accounts", &LearningCounts::published_accounts),
                                req("failed_attempts", &LearningCounts::failed_attempts));
}

constexpr auto describe(dovek_formats::tag_t<MemoryFailure>) {
  using namespace dovek_formats;
  return record<MemoryFailure>("MemoryFailure", req("category", &MemoryFailure::category),
                               req("occurred_at", &MemoryFailure::occurred_at));
}

constexpr auto describe(dovek_formats::tag_t<MemorySessionState>) {
  using namespace dovek_formats;
  return record<MemorySessionState>("MemorySessionState", req("processed_byte", &MemorySessionState::processed_byte),
                                    opt("last_byte_start", &MemorySessionState::last_byte_start, kSeqRequired),
                                    opt("last_content_hash", &MemorySessionState::last_content_hash, kSeqRequired));
}

constexpr auto describe(dovek_formats::tag_t<MemoryScopeState>) {
  using namespace dovek_formats;
  return record<MemoryScopeState>("MemoryScopeState", def("learning", &MemoryScopeState::learning),
                                  def("task_titles", &MemoryScopeState::task_titles, kSkipIfEmpty),
                                  def("corrections", &MemoryScopeState::corrections, kSkipIfEmpty),
                                  opt("last_consolidated_at", &MemoryScopeState::last_consolidated_at, kSeqRequired),
                                  def("consumed_raw_ids", &MemoryScopeState::consumed_raw_ids),
                                  opt("last_extraction_error", &MemoryScopeState::last_extraction_error),
                                  opt("last_consolidation_error", &MemoryScopeState::last_consolidation_error));
}

constexpr auto describe(dovek_formats::tag_t<MemoryState>) {
  using namespace dovek_formats;
  return record<MemoryState>("MemoryState", req("version", &MemoryState::version),
                             def("sessions", &MemoryState::sessions), def("scopes", &MemoryState::scopes),
                             def("recent_raw_files", &MemoryState::recent_raw_files));
}

std::expected<MemoryState, MemoryError> MemoryState::parse_bytes(std::string_view bytes) {
  auto read = dovek_formats::from_json<MemoryState>(bytes);
  if (!read) return std::unexpected(MemoryError(std::move(read.error())));
  // The version is looked at after the whole record has been decoded, so a file of another version
  // whose shape also differs comes back as a JSON error instead. load_or_rebuild_state accepts
  // either as a reason to rebuild.
  if (read->version != kStateVersion) return std::unexpected(MemoryError::UnsupportedStateVersion{read->version});
  return std::move(*read);
}

std::expected<std::string, MemoryError> MemoryState::to_json() const {
  std::string out;
  try {
    dovek_formats::Writer w(out, /*pretty=*/true);
    dovek_formats::write(w, *this);
  } catch (const dovek_formats::WriteFailure& f) {
    // A write failure is wrapped as a ReadError with just its message, so callers get it as a
    // MemoryError like the one parse_bytes returns.
    return std::unexpected(MemoryError(dovek_formats::ReadError{.message = f.message}));
  }
  out.push_back('\n');
  return out;
}

void MemoryState::advance_session(std::string_view session_id, uint64_t byte_start, uint64_t byte_end,
                                  std::string content_hash) {
  // An unknown session gets a fresh entry with its cursor at 0, so its first range passes the
  // check below whatever its end.
  MemorySessionState& entry = sessions[std::string(session_id)];
  // An equal end is let through, so the range that ends at the cursor can be recorded again. With
  // the cursor at 500, an end of 400 changes nothing, 500 rewrites the start and hash, and 900
  // moves all three. Start and hash thus belong to the range that ended at processed_byte.
  if (byte_end < entry.processed_byte) return;
  entry.processed_byte = byte_end;
  entry.last_byte_start = byte_start;
  entry.last_content_hash = std::move(content_hash);
}

namespace {

// The first line of each task candidate's text, joined by line feeds.
std::string task_lines(const raw::RawMemoryNote& note) {
  std::string joined;
  bool first = true;
  for (const auto& c : note.candidates) {
    if (c.category != raw::kTaskCategory || c.text.empty()) continue;
    std::string_view line(c.text);
    // The carriage return is cut just when a line feed followed it: "Fix build\r\nmore" gives "Fix
    // build", while a text without a line feed is taken whole.
    if (size_t lf = line.find('\n'); lf != std::string_view::npos) {
      line = line.substr(0, lf);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    // A flag is used because `joined` can still be empty after the first candidate: the texts
    // "\nx" and "b" give "\nb", which keeps one line per candidate.
    if (!first) joined.push_back('\n');
    first = false;
    joined.append(line);
  }
  return joined;
}

}  // namespace

void MemoryState::index_note(std::string_view scope_key, std::string_view file_name, const raw::RawMemoryNote& note) {
  const std::string key(scope_key);
  const std::string name(file_name);
  // refresh_recent_raw_files selects notes by this same test; the two must change together, or a
  // refreshed list would differ from an indexed one.
  if (note.version == raw::kCurrentVersion && !note.candidates.empty()) {
    std::vector<std::string>& recent = recent_raw_files[key];
    recent.push_back(name);
    // Sorting and removing repeats lets the same file be indexed twice without a second entry, and
    // puts the smallest names in front for the trim below.
    std::sort(recent.begin(), recent.end());
    recent.erase(std::unique(recent.begin(), recent.end()), recent.end());
    // Keeps the 16 greatest names. With 17 entries, end - 16 is the second one, so just the
    // smallest goes, which may be the name added above.
    if (recent.size() > kMaxRecentRawFiles)
      recent.erase(recent.begin(), recent.end() - static_cast<std::ptrdiff_t>(kMaxRecentRawFiles));
  }
  // Corrections are recorded for a note of any version, unlike the recent list and the titles.
  if (!note.supersedes.empty()) scopes[key].corrections[name] = note.supersedes;
  const std::string title = task_lines(note);
  if (note.version == raw::kCurrentVersion && !title.empty()) {
    auto& titles = scopes[key].task_titles;
    // Titles are stored lower-cased, so a lookup has to fold its text the same way. Past 256
    // entries the smallest file name is evicted, which can be the one just stored.
    titles[name] = dovek_text::lower_full(title);
    while (titles.size() > kMaxTaskTitles) titles.erase(titles.begin());
  } else if (auto it = scopes.find(key); it != scopes.end()) {
    // A note without a usable title removes the one stored earlier under its name. The lookup uses
    // find, so such a note does not create an empty scope entry.
    it->second.task_titles.erase(name);
  }
}

bool MemoryState::has_processed(const raw::RawMemoryNote& note) const {
  auto it = sessions.find(note.source.session_id);
  // The end is exclusive of further reading: a cursor at 500 covers a note ending at 500 but not
  // one ending at 501. A session without a cursor counts as unprocessed.
  return it != sessions.end() && it->second.processed_byte >= note.source.byte_end;
}

size_t pending_candidate_count(const std::vector<raw::MemoryCandidate>& candidates,
                               const std::set<std::string>& consumed_raw_ids) {
  return static_cast<size_t>(std::count_if(candidates.begin(), candidates.end(), [&](const raw::MemoryCandidate& c) {
    // Task candidates are skipped because from_raw_notes does not put their ids among the consumed
    // ones; counted here, they would stay pending after a rebuild.
    return c.category != raw::kTaskCategory && !consumed_raw_ids.contains(c.id);
  }));
}

namespace {

// Sources in the order batches are processed.
struct SourceOrder {
  // Compares what the pointers point to. Notes that agree in these five fields are equivalent
  // keys, so the notes one batch left in several scopes fall into a single Batch.
  bool operator()(const raw::MemorySource* a, const raw::MemorySource* b) const {
    return std::tie(a->session_id, a->byte_start, a->byte_end, a->generated_at, a->content_hash) <
           std::tie(b->session_id, b->byte_start, b->byte_end, b->generated_at, b->content_hash);
  }
};

// What the notes of one source say together: the scopes the first note declared, the scopes notes
// were found for, and whether the other notes declared the same set.
struct Batch {
  std::set<MemoryScope> declared;
  std::set<MemoryScope> seen;
  bool consistent = true;
};

}  // namespace

MemoryState MemoryState::from_raw_notes(const std::vector<std::pair<std::string, raw::RawMemoryNote>>& notes) {
  MemoryState state;
  // The keys point into `notes`, so that vector must not change while `batches` or `complete` is
  // in use.
  std::map<const raw::MemorySource*, Batch, SourceOrder> batches;
  for (const auto& [key, note] : notes) {
    // As a set, the declared scopes compare equal whatever their order or repeats.
    std::set<MemoryScope> declared(note.batch_scopes.begin(), note.batch_scopes.end());
    auto [it, inserted] = batches.try_emplace(&note.source);
    Batch& batch = it->second;
    if (inserted) batch.declared = declared;
    if (declared != batch.declared) batch.consistent = false;
    batch.seen.insert(note.scope);
  }
  std::set<const raw::MemorySource*, SourceOrder> complete;
  for (const auto& [source, batch] : batches) {
    // A batch that declares two scopes but has a note for one is left out. Its cursor does not
    // move past the range, so a partly written batch does not make the range look processed.
    if (!batch.consistent || batch.seen != batch.declared) continue;
    state.advance_session(source->session_id, source->byte_start, source->byte_end, source->content_hash);
    complete.insert(source);
  }
  // A second pass is needed because a batch is known to be complete after all its notes have been
  // seen, and these may lie far apart in the list.
  for (const auto& [key, note] : notes) {
    if (!complete.contains(&note.source)) continue;
    // A note whose name cannot be formed is left out of the indexes; its consolidation marks
    // still count.
    if (auto name = raw_files::raw_note_file_name(note.source)) state.index_note(key, *name, note);
    if (note.consolidated_at) {
      MemoryScopeState& scope = state.scopes[key];
      // Keeps the latest time whatever the order of the notes: 100 followed by 70 stays 100. The
      // first note found compares with itself.
      scope.last_consolidated_at =
          std::max(scope.last_consolidated_at.value_or(*note.consolidated_at), *note.consolidated_at);
      for (const auto& c : note.candidates)
        if (c.category != raw::kTaskCategory) scope.consumed_raw_ids.insert(c.id);
    }
  }
  return state;
}

std::expected<std::optional<MemoryState>, MemoryError> read_state(const store::MemoryStore& store) {
  // Both folders are checked before the file, so a store not yet created reads as none, while a
  // failed check is passed on as an error.
  for (const auto& dir : {store.root(), store.memories_dir()}) {
    auto exists = files::dir_exists_checked(dir);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return std::nullopt;
  }
  auto bytes = files::read_private_file(store.state_file(), files::kStateLimit);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::nullopt;
  auto state = MemoryState::parse_bytes(**bytes);
  if (!state) return std::unexpected(state.error());
  return std::move(*state);
}

namespace {

// A state that outgrows the file's limit drops the cursors of sessions that neither a transcript
// nor a raw note names any more: such a cursor guards nothing, while dropping any other would let
// a transcript be read again or its notes count as unread. `bytes` is the state's text and
// becomes the fitted one; a state still too large is refused whole.
[[nodiscard]] std::expected<void, MemoryError> fit_cursors(const store::MemoryStore& store, const MemoryState& state,
                                                           std::string& bytes) {
  // A failure to list either the notes or the transcripts ends the write. With a partial set of
  // names, cursors still in use would be dropped.
  auto named = sessions_with_raw_notes(store);
  if (!named) return std::unexpected(named.error());
  auto transcripts = dovek_session_store::index::read_session_dir(store.paths().sessions_dir());
  if (!transcripts) return std::unexpected(MemoryError(transcripts.error()));
  for (const auto& path : *transcripts)
    if (auto id = dovek_session_store::index::session_id_from_path(path)) named->emplace(*id);
  // The cursors are removed from a copy, so the caller's state keeps them and differs from the
  // file after such a write.
  MemoryState fitted = state;
  std::erase_if(fitted.sessions, [&](const auto& entry) { return !named->contains(entry.first); });
  auto text = fitted.to_json();
  if (!text) return std::unexpected(text.error());
  if (text->size() > files::kStateLimit) return std::unexpected(MemoryError::EntryTooLarge{files::kStateLimit});
  bytes = std::move(*text);
  return {};
}

[[nodiscard]] std::expected<void, MemoryError> write_state_file(const store::MemoryStore& store,
                                                                const MemoryState& state, bool lenient) {
  if (auto ok = files::ensure_memory_root(store.root()); !ok) return std::unexpected(MemoryError(ok.error()));
  auto bytes = state.to_json();
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > files::kStateLimit) {
    // A state that cannot be fitted returns here, before the old file is touched.
    if (auto fitted = fit_cursors(store, state, *bytes); !fitted) return fitted;
  }
  auto written = dovek_fs::atomic::atomic_write_private_detailed(store.state_file(), *bytes);
  if (written) return {};
  // `committed` tells a failure after the replacement from one before it. A failure before it
  // leaves the new state unwritten and is an error for the lenient writer too.
  if (lenient && written.error().committed) {
    dovek_log::warn("dovek_memory::store::consolidation",
                    "memory file was replaced but its parent directory sync failed",
                    {{"operation", "memory_atomic_write"},
                     {"error_category", dovek_fs::io::kind_name(written.error().error.kind())}});
    return {};
  }
  return std::unexpected(MemoryError(written.error().error));
}

}  // namespace

std::expected<void, MemoryError> write_state(const store::MemoryStore& store, const MemoryState& state) {
  return write_state_file(store, state, /*lenient=*/false);
}

std::expected<void, MemoryError> write_state_lenient(const store::MemoryStore& store, const MemoryState& state) {
  return write_state_file(store, state, /*lenient=*/true);
}

}  // namespace dovek_memory::state
