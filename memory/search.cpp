/*
 * Finds the lines of curated MEMORY.md files and raw notes that hold words of a query, and reads
 * windows of those files by path. A search turns the query into terms, reads the state once, then
 * settles pending deletions and lists files scope by scope; file texts are read after that, and
 * matches go into a list that keeps the best 25. A read resolves its path to a file of one scope,
 * settles that scope and cuts the window. Both drop the tasks of a raw note that the scope's
 * corrections supersede and render the note again, so line numbers are those of the visible text.
 */
#include "memory/search.h"

#include <algorithm>

#include <sys/stat.h>

#include <array>
#include <iterator>

#include "formats/uuid.h"
#include "fs/entry.h"
#include "fs/path.h"
#include "memory/curated.h"
#include "memory/files.h"
#include "memory/forget.h"
#include "memory/raw.h"
#include "memory/raw_files.h"
#include "memory/state.h"
#include "memory/store.h"
#include "session-store/index.h"
#include "text/ascii.h"
#include "text/unicode_class.h"
#include "text/utf8.h"

namespace dovek_memory::search {

namespace {

// Decides where query words end. An underscore or hyphen is no word character, so "use_tabs" is
// searched as "use" and "tabs".
bool is_query_word_char(char32_t c) {
  if (c < 0x80) return dovek_text::is_ascii_alnum(static_cast<char>(c));
  return dovek_text::is_alphanumeric(c);
}

// A path outside the memories, a name that is no note and a note not yet processed all give this
// one error, which carries a path but no reason.
std::unexpected<MemoryError> not_readable(const std::filesystem::path& path) {
  return std::unexpected(MemoryError(MemoryError::InvalidMemoryFile{path}));
}

// Lines as the memory reads them: each ends at "\n" with one "\r" before it dropped, and no line
// follows a final "\n".
template <class F>
void for_each_text_line(std::string_view text, F&& f) {
  // The callback gets the line and its byte offset in `text`, and stops the walk by returning
  // false. "a\r\nb\n" gives "a" at 0 and "b" at 3.
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(at, end - at);
    // A "\r" at the very end of the text, with no "\n" after it, stays part of the line.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!f(line, at)) return;
    at = nl == std::string_view::npos ? text.size() : nl + 1;
  }
}

}  // namespace

// Splits the query into lowercase words, sorted and without repeats: "Tabs, tabs in make" gives
// "in", "make", "tabs". Repeats must go because term_count adds up the matches of every term and
// would count a doubled word twice. A query of punctuation alone is as empty as a blank one.
std::expected<std::vector<std::string>, MemoryError> query_terms(std::string_view query) {
  const std::string_view trimmed = dovek_text::trim_white_space(query);
  if (trimmed.empty()) return std::unexpected(MemoryError(MemoryError::EmptyQuery{}));
  // The limit is in bytes and applies after trimming, so surrounding white space does not count.
  if (trimmed.size() > 1024) return std::unexpected(MemoryError(MemoryError::QueryTooLarge{1024}));
  std::vector<std::string> terms;
  size_t word_start = 0;
  size_t i = 0;
  auto flush = [&](size_t end) {
    // Two separators in a row leave an empty word, which must not become a term: `occurrences`
    // would not end on it.
    if (end > word_start) terms.push_back(dovek_text::lower_full(trimmed.substr(word_start, end - word_start)));
  };
  while (i < trimmed.size()) {
    const auto d = dovek_text::decode(trimmed, i);
    // Malformed bytes separate words like punctuation does. The loop relies on `d.len` being at
    // least 1 for them too.
    if (!d.well_formed || !is_query_word_char(d.c)) {
      flush(i);
      word_start = i + d.len;
    }
    i += d.len;
  }
  // The last word has no separator after it to flush it.
  flush(trimmed.size());
  // `unique` drops equal neighbours only, so the sort has to come first.
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  if (terms.empty()) return std::unexpected(MemoryError(MemoryError::EmptyQuery{}));
  return terms;
}

// Less means shown earlier. The keys compared as b against a run downwards: a global line with
// three matches comes before a project line with two, and scope counts only when the matches are
// equal. Path and line come last to settle ties, so the order does not hang on which file was read
// first.
std::strong_ordering compare_results(const MemorySearchResult& a, const MemorySearchResult& b) {
  if (auto c = b.match_count <=> a.match_count; c != 0) return c;
  if (auto c = b.scope <=> a.scope; c != 0) return c;  // project first
  if (auto c = b.curated <=> a.curated; c != 0) return c;
  // A dated result precedes an undated one. Past this check both have a time or neither has, which
  // is what makes reading b's time below valid.
  if (a.generated_at.has_value() != b.generated_at.has_value()) {
    return a.generated_at.has_value() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (a.generated_at) {
    if (auto c = *b.generated_at <=> *a.generated_at; c != 0) return c;
  }
  if (auto c = a.path <=> b.path; c != 0) return c;
  return a.start_line <=> b.start_line;
}

// Search results and read windows both take their path from here, and that path is half of a
// deletion grant's key. A change in the spelling changes which keys match.
std::string display_memory_path(const std::filesystem::path& relative) {
  std::string text = dovek_fs::path::path_to_text(relative);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Compares whole components, so "/m/memories-old/x" is not inside "/m/memories". It works on the
// names alone and does not look at the disk. A path equal to `memories` gives an empty path, not
// none, and callers must tell the two apart.
std::optional<std::filesystem::path> memory_relative_of(const std::filesystem::path& memories,
                                                        const std::filesystem::path& full) {
  const auto base = dovek_fs::path::components(memories);
  const auto parts = dovek_fs::path::components(full);
  // The size check must come first: `equal` reads as many parts as the base has and would run past
  // the end of a shorter path.
  if (parts.size() < base.size() || !std::equal(base.begin(), base.end(), parts.begin())) return std::nullopt;
  std::filesystem::path rest;
  for (size_t i = base.size(); i < parts.size(); ++i) rest /= parts[i];
  return rest;
}

// Takes a relative path, or an absolute one under the memories: with memories at "/m",
// "/m/raw/n.md" becomes "raw/n.md". Whether the file exists or is a memory file is left to
// resolve_memory_file and the read.
std::expected<std::filesystem::path, MemoryError> memory_relative_path(const std::filesystem::path& memories,
                                                                       std::string_view requested) {
  if (requested.empty()) return not_readable({});
  std::filesystem::path rest(requested);
  if (rest.is_absolute()) {
    auto inside = memory_relative_of(memories, rest);
    if (!inside) return not_readable(rest);
    // The memories directory itself was named, which is no file.
    if (inside->empty()) return not_readable({});
    rest = std::move(*inside);
  }
  for (const auto& part : dovek_fs::path::components(rest)) {
    // Checks what is left after the prefix was taken off, so a ".." right behind an absolute
    // memories path is refused too. The error shows the path as requested, not the remainder.
    if (part == "/" || part == "." || part == "..") return not_readable(std::filesystem::path(requested));
  }
  return rest;
}

// Accepts a path by comparing it with the places the store names, the MEMORY.md of a scope or a
// note directly in its raw folder. It does not check that the file itself exists; the caller
// learns that when reading.
std::expected<SearchFile, MemoryError> resolve_memory_file(const store::MemoryStore& store,
                                                           const std::filesystem::path& relative) {
  const std::filesystem::path memories = store.memories_dir();
  for (MemoryScope scope : {MemoryScope::Global, MemoryScope::Project}) {
    auto paths = store.scope_paths(scope);
    // Without a project the project scope has no paths; that rules the scope out and is no error
    // here.
    if (!paths) continue;
    auto exists = store.scope_dir_exists(scope);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) continue;
    auto curated = memory_relative_of(memories, paths->memory_file);
    if (curated && dovek_fs::path::same_components(*curated, relative)) {
      return SearchFile{.relative_path = display_memory_path(relative),
                        .absolute_path = paths->memory_file,
                        .max_bytes = files::kCuratedLimit,
                        .scope = scope,
                        .curated = true};
    }
    auto raw_dir = memory_relative_of(memories, paths->raw_dir);
    auto parent = dovek_fs::path::parent(relative);
    std::optional<std::string> stem = raw_files::raw_note_stem(relative);
    // The parent must be the raw folder itself, so a note in a folder below it does not match.
    if (!raw_dir || !parent || !stem || !dovek_fs::path::same_components(*parent, *raw_dir)) continue;
    auto dir = files::open_dir_if_present(paths->raw_dir);
    if (!dir) return std::unexpected(std::move(dir.error()));
    if (!*dir) continue;
    return SearchFile{.relative_path = display_memory_path(relative),
                      .absolute_path = paths->raw_dir / (*stem + ".md"),
                      .max_bytes = files::kRawNoteLimit,
                      .scope = scope,
                      .curated = false};
  }
  return not_readable(relative);
}

// Joins the lists of all correcting files into one set. A scope without recorded state gives a
// null pointer and so an empty set.
std::set<std::string> superseded_ids(const state::MemoryScopeState* scope_state) {
  std::set<std::string> ids;
  if (!scope_state) return ids;
  for (const auto& [file, list] : scope_state->corrections) ids.insert(list.begin(), list.end());
  return ids;
}

// Cuts a numbered window out of a text. For "a\nb\nc" with start 2 and count 1 the content is "2:
// b\n", the end line is 2 and the window is truncated, because a third line follows.
MemoryFileWindow window_of(std::string_view text, size_t start_line, size_t line_count) {
  MemoryFileWindow w;
  // Lines count from 1, and a start of 0 is read as 1.
  w.start_line = std::max<size_t>(start_line, 1);
  const size_t count = std::clamp<size_t>(line_count, 1, kMaxWindowLines);
  // An empty window ends one before its start: a start of 5 in a text of three lines gives an end
  // of 4, no lines and no truncation.
  w.end_line = w.start_line - 1;
  size_t index = 0;  // lines seen
  size_t taken = 0;
  for_each_text_line(text, [&](std::string_view line, size_t) {
    ++index;
    if (index < w.start_line) return true;
    // Tested when a further line turns up, not when the last wanted one is taken, so a window that
    // ends exactly with the text is not marked truncated.
    if (taken == count) {
      w.truncated = true;
      return false;
    }
    std::string display = std::to_string(index) + ": ";
    display.append(line);
    // The number prefix and the newline count towards the limit. Lines are taken whole or not at
    // all, as the display line serves as a grant's key; a first line over the limit leaves the
    // window empty but truncated.
    if (w.content.size() + display.size() + 1 > kMaxWindowBytes) {
      w.truncated = true;
      return false;
    }
    w.content.append(display);
    w.content.push_back('\n');
    w.lines.push_back(WindowLine{.display = std::move(display), .text = std::string(line)});
    w.end_line = index;
    ++taken;
    return true;
  });
  return w;
}

namespace {

// The line as a result shows it: at most 2,000 characters, "..." after a cut.
std::string shown_line(std::string_view line) {
  // Counts characters and not bytes, so the cut does not split a UTF-8 sequence. The deletion unit
  // is made separately and keeps its full text.
  if (dovek_text::char_count(line) <= kMaxLineChars) return std::string(line);
  std::string out(dovek_text::first_chars(line, kMaxLineChars));
  out.append("...");
  return out;
}

// Counts matches that do not overlap: "aa" is in "aaaa" twice. The needle must not be empty, or
// the search would stay in one place; query_terms yields no empty term.
size_t occurrences(std::string_view haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

// Terms match inside words and are counted separately: with the terms "tab" and "tabs", the line
// "Tabs" counts 2. The line is lowered by the same function as the terms, otherwise the two would
// not meet.
size_t term_count(std::string_view line, const std::vector<std::string>& terms) {
  const std::string lower = dovek_text::lower_full(line);
  size_t n = 0;
  for (const auto& t : terms) n += occurrences(lower, t);
  return n;
}

// The running result list, cut back to the best 25 whenever it grows past them.
class Results {
 public:
  // A result cut here has 25 better ones before it, and later additions can only push it further
  // back. Cutting early therefore loses nothing that `take` could return, while the list holds at
  // most 26.
  void add(MemorySearchResult r) {
    list_.push_back(std::move(r));
    if (list_.size() > kMaxResults) {
      sort();
      list_.resize(kMaxResults);
    }
  }
  // Sorts again because additions since the last cut, or a list that was never cut, are still
  // unordered. It moves the list out, so it is the last call.
  std::vector<MemorySearchResult> take(size_t limit) {
    sort();
    if (list_.size() > limit) list_.resize(limit);
    return std::move(list_);
  }

 private:
  void sort() {
    std::stable_sort(list_.begin(), list_.end(), [](const MemorySearchResult& a, const MemorySearchResult& b) {
      return compare_results(a, b) < 0;
    });
  }
  std::vector<MemorySearchResult> list_;
};

// Makes a result of every line of `text` that holds a term; `unit(offset)` gives the deletion
// unit of the line starting at that byte of `text`.
template <class Unit>
void match_lines(std::string_view text, size_t first_line, const SearchFile& file,
                 const dovek_memory::raw::RawMemoryNote* note, const std::vector<std::string>& terms, Unit&& unit,
                 Results& results) {
  // Counts every line, matching or not, so that `first_line` plus the index is the line's number.
  size_t index = 0;
  for_each_text_line(text, [&](std::string_view line, size_t offset) {
    const size_t count = term_count(line, terms);
    // The unit is asked for on matching lines alone, which spares copying a block or candidate for
    // the others.
    if (count > 0) {
      const size_t number = first_line + index;
      MemorySearchResult r{.scope = file.scope,
                           .path = file.relative_path,
                           .start_line = number,
                           .end_line = number,
                           .text = shown_line(line),
                           .deletion_unit = unit(offset),
                           .match_count = count,
                           .curated = file.curated};
      // Curated memory passes no note, so its results carry neither session nor time.
      if (note) {
        r.source_session = note->source.session_id;
        r.generated_at = note->source.generated_at;
      }
      results.add(std::move(r));
    }
    ++index;
    return true;
  });
}

// Searches the whole file, headings included, but offers a deletion unit only for lines inside a
// pinned or learned block. A matching heading is still shown, just without a unit.
void match_curated(const dovek_memory::curated::CuratedMemory& memory, const SearchFile& file,
                   const std::vector<std::string>& terms, Results& results) {
  using Range = std::pair<size_t, size_t>;
  // Block ranges count from the start of their section, while match_lines reports offsets in the
  // whole text, so they are shifted first: a block at 0 to 12 in a body that starts at byte 40
  // becomes 40 to 52.
  std::vector<Range> blocks;
  for (auto [start, end] : dovek_memory::curated::block_ranges(memory.pinned_body()))
    blocks.emplace_back(memory.pinned_body_start() + start, memory.pinned_body_start() + end);
  for (auto [start, end] : dovek_memory::curated::block_ranges(memory.learned()))
    blocks.emplace_back(memory.learned_body_start() + start, memory.learned_body_start() + end);
  const std::string_view text = memory.text();
  // The blocks come in file order and none overlaps another: the one a line may be in is the
  // last that starts at or before it, found by halving rather than by walking the blocks.
  auto unit = [&](size_t offset) -> std::optional<std::string> {
    // With blocks 40 to 52 and 60 to 75, offset 62 finds the second block. Offset 55 finds the
    // first, but lies past its end and gets no unit.
    auto after = std::upper_bound(blocks.begin(), blocks.end(), offset,
                                  [](size_t at, const Range& block) { return at < block.first; });
    if (after == blocks.begin()) return std::nullopt;
    auto [start, end] = *std::prev(after);
    if (offset >= end) return std::nullopt;
    // A block over the limit can still be found; it just cannot be deleted through the result.
    if (end - start > kMaxDeletionUnitBytes) return std::nullopt;
    return std::string(text.substr(start, end - start));
  };
  match_lines(text, 1, file, nullptr, terms, unit, results);
}

// The note of a raw file the search may show, with its rendering: the file must be exactly the
// rendering of its front matter, of its folder's scope, of the current version, and its
// transcript range processed. Anything else is left out without an error.
std::optional<dovek_memory::raw::RenderedNote> durable_note(std::string_view text, const SearchFile& file,
                                                            const state::MemoryState& state,
                                                            dovek_memory::raw::RawMemoryNote& note) {
  auto parsed = dovek_memory::raw::RawMemoryNote::parse(text);
  if (!parsed) return std::nullopt;
  auto rendered = parsed->render();
  // Equality with the rendering also makes its line numbers hold for the file, which the search
  // uses to place each candidate.
  if (!rendered || rendered->text != text) return std::nullopt;
  if (parsed->scope != file.scope || parsed->version != 2 || !state.has_processed(*parsed)) return std::nullopt;
  // `note` is filled only once all checks have passed; on a refusal it stays as the caller passed
  // it.
  note = std::move(*parsed);
  return std::move(*rendered);
}

// The pointer leads into `state`, which must outlive its use. Null stands for a scope with nothing
// recorded, which the users of the result accept.
const state::MemoryScopeState* scope_state_of(const state::MemoryState& state, const std::string& key) {
  auto it = state.scopes.find(key);
  return it == state.scopes.end() ? nullptr : &it->second;
}

struct ScopeFiles {
  std::vector<SearchFile> files;
  std::set<std::string> superseded;
};

// The scope's MEMORY.md and its raw notes, those whose task title names most query words first,
// then the newest, up to 64 files in all.
[[nodiscard]] std::expected<void, MemoryError> collect_scope_files(const store::MemoryStore& store, MemoryScope scope,
                                                                   const std::vector<std::string>& terms,
                                                                   const state::MemoryScopeState* scope_state,
                                                                   ScopeFiles& out) {
  auto paths = store.scope_paths(scope);
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto exists = store.scope_dir_exists(scope);
  if (!exists) return std::unexpected(std::move(exists.error()));
  // A scope whose directory does not exist yet has no files; that is a success with an empty list.
  if (!*exists) return {};
  const std::filesystem::path memories = store.memories_dir();
  // Looks at the entry itself and not at what a link points to, so a dangling link is listed while
  // a missing file is left out.
  if (dovek_fs::file::symlink_status(paths->memory_file)) {
    auto relative = memory_relative_of(memories, paths->memory_file);
    if (!relative) return not_readable(paths->memory_file);
    out.files.push_back(SearchFile{.relative_path = display_memory_path(*relative),
                                   .absolute_path = paths->memory_file,
                                   .max_bytes = files::kCuratedLimit,
                                   .scope = scope,
                                   .curated = true});
  }
  auto dir = files::open_dir_if_present(paths->raw_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!*dir) return {};
  struct Candidate {
    size_t priority;
    std::string name;
  };
  std::vector<Candidate> raw;
  while (true) {
    auto entry = (*dir)->next();
    // A failure in the middle of the folder ends the search instead of passing off a partial list
    // as complete.
    if (!entry) return std::unexpected(MemoryError(std::move(entry.error())));
    if (!*entry) break;
    if (!dovek_memory::raw_files::raw_note_stem_of_name((*entry)->name)) continue;
    // Counts how many terms the title holds, each at most once however often it occurs. Without
    // recorded state or a title the priority stays 0 and the age of the note decides.
    size_t priority = 0;
    if (scope_state) {
      auto title = scope_state->task_titles.find((*entry)->name);
      if (title != scope_state->task_titles.end()) {
        const std::string lower = dovek_text::lower_full(title->second);
        for (const auto& t : terms) priority += lower.find(t) != std::string::npos ? 1 : 0;
      }
    }
    // Moves the name away, so the title lookup above has to come before it.
    raw.push_back(Candidate{priority, std::move((*entry)->name)});
  }
  // MEMORY.md takes one of the 64 places when it is there: with it and 100 notes, 63 notes are
  // searched and 37 are not.
  const size_t room = kMaxFilesPerScope - out.files.size();
  const size_t kept = std::min(room, raw.size());
  // Names begin with the UTC time of their source, so the greatest is the newest.
  std::partial_sort(raw.begin(), raw.begin() + static_cast<ptrdiff_t>(kept), raw.end(),
                    [](const Candidate& a, const Candidate& b) {
                      if (a.priority != b.priority) return a.priority > b.priority;
                      return a.name > b.name;
                    });
  for (size_t i = 0; i < kept; ++i) {
    const std::filesystem::path path = paths->raw_dir / raw[i].name;
    auto relative = memory_relative_of(memories, path);
    if (!relative) return not_readable(path);
    out.files.push_back(SearchFile{.relative_path = display_memory_path(*relative),
                                   .absolute_path = path,
                                   .max_bytes = files::kRawNoteLimit,
                                   .scope = scope,
                                   .curated = false});
  }
  return {};
}

// Whether the note's session is a saved session whose transcript is still a regular file.
bool transcript_available(const store::MemoryStore& store, const std::string& session_id) {
  // The lookup below accepts a prefix, so a shortened id could find some other session; only a
  // full UUID goes on. Every failure here reads as "not available" and is no error.
  if (!dovek_formats::Uuid::parse(session_id)) return false;
  auto path = dovek_session_store::index::resolve_prefix(store.paths(), session_id);
  if (!path) return false;
  auto st = dovek_fs::file::status(*path);
  return st && S_ISREG(st->st_mode);
}

}  // namespace

std::expected<std::vector<MemorySearchResult>, MemoryError> search(const store::MemoryStore& store,
                                                                   std::string_view query,
                                                                   std::optional<MemoryScope> scope, size_t limit) {
  auto terms = query_terms(query);
  if (!terms) return std::unexpected(std::move(terms.error()));
  // A limit of 0 still returns one result, and one above 25 is cut to 25, the most the running
  // list keeps.
  const size_t effective = limit == 0 ? 1 : std::min(limit, kMaxResults);
  auto state = state::read_or_repair_state(store);
  if (!state) return std::unexpected(std::move(state.error()));

  std::array<ScopeFiles, 2> scopes;  // by scope
  std::vector<MemoryScope> visited;
  for (MemoryScope s : {MemoryScope::Project, MemoryScope::Global}) {
    if (scope && *scope != s) continue;
    // Without a project, a search over both scopes quietly covers the global one. A search that
    // names the project scope goes on and returns the error instead.
    if (!scope && s == MemoryScope::Project && !store.project()) continue;
    // Comes before the listing and reading of this scope, so text whose deletion is pending is not
    // shown.
    if (auto settled = forget::settle_pending_forget(store, s); !settled) {
      // A search over both scopes leaves out one whose deletion is still pending, whether it was
      // refused or could not be finished; the other scope's results stand.
      if (!scope) {
        auto pending = forget::has_pending_forget(store, s);
        // When the failure has another cause, or the check for a pending deletion fails itself,
        // the first error is returned.
        if (pending && *pending) continue;
      }
      return std::unexpected(std::move(settled.error()));
    }
    auto key = store.scope_key(s);
    if (!key) return std::unexpected(std::move(key.error()));
    const state::MemoryScopeState* scope_state = scope_state_of(*state, *key);
    // The scope's enum value is the index, Global 0 and Project 1; a further scope would need a
    // larger array.
    ScopeFiles& files = scopes[static_cast<size_t>(s)];
    files.superseded = superseded_ids(scope_state);
    if (auto ok = collect_scope_files(store, s, *terms, scope_state, files); !ok) return std::unexpected(ok.error());
    visited.push_back(s);
  }

  Results results;
  for (MemoryScope s : visited) {
    const ScopeFiles& files = scopes[static_cast<size_t>(s)];
    for (const SearchFile& file : files.files) {
      auto text = files::read_private_text(file.absolute_path, file.max_bytes);
      // A file that cannot be read ends the whole search, whereas one that has vanished since the
      // listing is skipped below.
      if (!text) return std::unexpected(std::move(text.error()));
      if (!*text) continue;
      if (file.curated) {
        auto memory = dovek_memory::curated::CuratedMemory::parse(std::move(**text));
        // A MEMORY.md that does not parse is an error, unlike a raw note, which durable_note
        // leaves out silently.
        if (!memory) return std::unexpected(std::move(memory.error()));
        match_curated(*memory, file, *terms, results);
        continue;
      }
      dovek_memory::raw::RawMemoryNote note;
      std::optional<dovek_memory::raw::RenderedNote> rendered = durable_note(**text, file, *state, note);
      if (!rendered) continue;
      // Comes after the check in durable_note, since a note with tasks removed no longer equals
      // its file. It must be rendered again because the candidates and their line numbers have
      // shifted.
      if (note.drop_superseded_tasks(files.superseded)) {
        auto again = note.render();
        if (!again) return std::unexpected(std::move(again.error()));
        rendered = std::move(*again);
      }
      for (size_t i = 0; i < note.candidates.size(); ++i) {
        const std::string& candidate_text = note.candidates[i].text;
        // Whichever line matched, the unit is the whole candidate, so the offset is not needed.
        auto unit = [&](size_t) -> std::optional<std::string> {
          if (candidate_text.size() > kMaxDeletionUnitBytes) return std::nullopt;
          return candidate_text;
        };
        match_lines(candidate_text, rendered->lines[i], file, &note, *terms, unit, results);
      }
    }
  }
  return results.take(effective);
}

std::expected<MemoryFileWindow, MemoryError> read_memory_file(const store::MemoryStore& store, std::string_view path,
                                                              size_t start_line, size_t line_count) {
  auto relative = memory_relative_path(store.memories_dir(), path);
  if (!relative) return std::unexpected(std::move(relative.error()));
  auto file = resolve_memory_file(store, *relative);
  if (!file) return std::unexpected(std::move(file.error()));
  // Needs the scope found above and must precede the read, or the window could show an entry whose
  // deletion is still pending.
  if (auto settled = forget::settle_pending_forget(store, file->scope); !settled)
    return std::unexpected(settled.error());
  auto text = files::read_private_text(file->absolute_path, file->max_bytes);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return not_readable(file->absolute_path);
  std::string shown = std::move(**text);
  // Stays empty for curated memory, which has no single source session.
  std::optional<bool> available;
  if (!file->curated) {
    auto note = dovek_memory::raw::RawMemoryNote::parse_in_scope(shown, file->scope);
    if (!note) return std::unexpected(std::move(note.error()));
    auto state = state::read_or_repair_state(store);
    if (!state) return std::unexpected(std::move(state.error()));
    // The check applies to version 2 notes alone, where the search leaves out notes of other
    // versions altogether.
    if (note->version == 2 && !state->has_processed(*note)) return not_readable(file->absolute_path);
    available = transcript_available(store, note->source.session_id);
    auto key = store.scope_key(file->scope);
    if (!key) return std::unexpected(std::move(key.error()));
    // The note is written anew only if a task was dropped; otherwise the window shows the file's
    // own text.
    if (note->drop_superseded_tasks(superseded_ids(scope_state_of(*state, *key)))) {
      auto visible = note->to_markdown();
      if (!visible) return std::unexpected(std::move(visible.error()));
      shown = std::move(*visible);
    }
  }
  MemoryFileWindow window = window_of(shown, start_line, line_count);
  // The path relative to the memories, also when the request was absolute, so that grants from
  // this window use the form that search results use.
  window.path = file->relative_path;
  window.source_transcript_available = available;
  return window;
}

}  // namespace dovek_memory::search
