/*
 * Reads, checks, renders and edits raw memory notes: JSON front matter between two marker lines,
 * followed by a Markdown listing of the candidates. parse reads the front matter alone, so the
 * listing is for readers and changes to it are not read back. Each candidate's id is a hash of its
 * source, scope, category and text, and validate recomputes it, which ties the candidates to their
 * note. create, parse and render go through validate, as do the edits that return a copy;
 * drop_superseded_tasks changes the note in place.
 */
#include "memory/raw.h"

#include <algorithm>

#include "formats/digest.h"
#include "formats/record.h"
#include "fs/path.h"
#include "text/ascii.h"
#include "text/text.h"

namespace dovek_memory::raw {

constexpr auto describe(dovek_formats::tag_t<MemorySource>) {
  using namespace dovek_formats;
  return record<MemorySource>("MemorySource", req("session_id", &MemorySource::session_id),
                              req("byte_start", &MemorySource::byte_start), req("byte_end", &MemorySource::byte_end),
                              req("generated_at", &MemorySource::generated_at),
                              req("content_hash", &MemorySource::content_hash));
}

constexpr auto describe(dovek_formats::tag_t<MemoryCandidate>) {
  using namespace dovek_formats;
  return record<MemoryCandidate>("MemoryCandidate", req("id", &MemoryCandidate::id),
                                 req("scope", &MemoryCandidate::scope), req("category", &MemoryCandidate::category),
                                 req("text", &MemoryCandidate::text));
}

// render writes and parse reads the front matter through this description, so a renamed key or a
// new required one would make stored notes unreadable.
constexpr auto describe(dovek_formats::tag_t<RawMemoryNote>) {
  using namespace dovek_formats;
  return record<RawMemoryNote>("RawMemoryNote", req("version", &RawMemoryNote::version),
                               req("source", &RawMemoryNote::source), req("scope", &RawMemoryNote::scope),
                               req("batch_scopes", &RawMemoryNote::batch_scopes),
                               opt("consolidated_at", &RawMemoryNote::consolidated_at),
                               def("supersedes", &RawMemoryNote::supersedes, kSkipIfEmpty),
                               def("pruned_source_ids", &RawMemoryNote::pruned_source_ids, kSkipIfEmpty),
                               req("candidates", &RawMemoryNote::candidates));
}

namespace {

// The newline is part of the marker, so a note that begins with "---" and a carriage return has no
// front matter for parse.
constexpr std::string_view kFrontMatterMarker = "---\n";
constexpr std::string_view kRawNoteTitle = "# Raw memory candidates\n";

std::unexpected<MemoryError> malformed_note(std::string detail) {
  return std::unexpected(MemoryError(MemoryError::MalformedRaw{std::move(detail)}));
}

// Accepts digits of either case. Candidate ids do not rely on this: validate compares them whole
// with a fresh candidate_id.
bool is_hex_of_length(std::string_view s, size_t length) {
  return s.size() == length && std::all_of(s.begin(), s.end(), [](char c) {
           return dovek_text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Writes the lowest byte first whatever the host's byte order, so ids agree between machines: 258
// becomes 02 01 and six zero bytes.
void append_le64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The length keeps neighbouring fields apart: without it "ab" then "c" would hash like "a" then
// "bc".
void append_length_prefixed(std::string& out, std::string_view s) {
  append_le64(out, s.size());
  out.append(s);
}

// Whether the entry stands for the candidate's whole text, or for one of its lines (line ends
// and carriage returns before them dropped).
bool entry_names_text(std::string_view text, std::string_view entry) {
  // Only the text is trimmed, not the entry, so an entry with white space around it cannot match
  // here.
  if (dovek_text::trim_white_space(text) == entry) return true;
  size_t at = 0;
  // A final line feed starts no further line: for "a\n" the position reaches the size, 2, and the
  // loop ends after "a".
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (dovek_text::trim_end_chars(line, "\r") == entry) return true;
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return false;
}

size_t line_feeds_in(std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

// The order and encoding of these fields must not change, or the ids in stored notes no longer
// match and validate refuses them. The source's generated_at and content_hash are left out, so
// they do not affect the id.
std::string candidate_id(const MemorySource& source, MemoryScope scope, std::string_view category,
                         std::string_view text) {
  std::string bytes;
  // The numbers take 48 bytes, four length prefixes and two offsets of 8 each; the other 16 are
  // room for the scope name.
  bytes.reserve(64 + source.session_id.size() + category.size() + text.size());
  append_length_prefixed(bytes, source.session_id);
  append_le64(bytes, source.byte_start);
  append_le64(bytes, source.byte_end);
  append_length_prefixed(bytes, scope_name(scope));
  append_length_prefixed(bytes, category);
  append_length_prefixed(bytes, text);
  return dovek_formats::sha256_hex(bytes).substr(0, 32);
}

bool account_ids_valid(const std::vector<std::string>& ids) {
  return std::all_of(ids.begin(), ids.end(), [](const std::string& id) { return is_hex_of_length(id, 32); });
}

// Adds to `out` without clearing it, so several comparisons can gather into one set. A candidate
// whose text changed has a new id, and its old id counts as removed.
void removed_candidate_ids(const std::vector<MemoryCandidate>& before, const std::vector<MemoryCandidate>& after,
                           std::set<std::string>& out) {
  std::set<std::string_view> kept;
  for (const auto& c : after) kept.insert(c.id);
  for (const auto& c : before)
    if (!kept.contains(c.id)) out.insert(c.id);
}

// The candidates must already carry ids computed from this very source and scope, or validation
// fails. The batch starts with the note's own scope alone.
std::expected<RawMemoryNote, MemoryError> RawMemoryNote::create(MemorySource source, MemoryScope scope,
                                                                std::vector<MemoryCandidate> candidates) {
  RawMemoryNote note{.version = kCurrentVersion,
                     .source = std::move(source),
                     .scope = scope,
                     .batch_scopes = {scope},
                     .candidates = std::move(candidates)};
  if (auto v = note.validate(); !v) return std::unexpected(std::move(v.error()));
  return note;
}

std::expected<RawMemoryNote, MemoryError> RawMemoryNote::parse(std::string_view text) {
  if (!text.starts_with(kFrontMatterMarker)) return malformed_note("missing frontmatter");
  // The first marker after the opening one closes the front matter. JSON escapes line feeds within
  // strings, so a candidate's text cannot hold the marker there and end it early.
  const size_t close = text.find(kFrontMatterMarker, kFrontMatterMarker.size());
  if (close == std::string_view::npos) return malformed_note("unterminated frontmatter");
  // Positions of JSON errors count within the trimmed front matter.
  const std::string_view front =
      dovek_text::trim_white_space(text.substr(kFrontMatterMarker.size(), close - kFrontMatterMarker.size()));
  auto note = dovek_formats::from_json<RawMemoryNote>(front);
  if (!note) return std::unexpected(MemoryError(std::move(note.error())));
  if (auto v = note->validate(); !v) return std::unexpected(std::move(v.error()));
  return note;
}

std::expected<RawMemoryNote, MemoryError> RawMemoryNote::parse_in_scope(std::string_view text, MemoryScope expected) {
  auto note = parse(text);
  // An unreadable note keeps its own error; the scope is compared only after a successful parse.
  if (note && note->scope != expected) return malformed_note("raw note is stored under the wrong scope");
  return note;
}

// Checks run in order and the first failure is returned. An empty byte range, a consolidation at
// the very time of generation and a note without candidates all pass.
std::expected<void, MemoryError> RawMemoryNote::validate() const {
  if (version != 1 && version != 2) return malformed_note("unsupported version " + std::to_string(version));
  if (source.byte_end < source.byte_start) return malformed_note("source byte range is reversed");
  if (consolidated_at && *consolidated_at < source.generated_at)
    return malformed_note("consolidation predates raw memory generation");
  if (auto ok = dovek_fs::path::validate_path_component(source.session_id, "memory_session_id"); !ok)
    return std::unexpected(MemoryError(std::move(ok.error())));
  // Looking for a neighbour that is equal or greater catches duplicates and disorder in one pass.
  // An empty list counts as ascending, but fails the search for the note's own scope.
  const bool ascending = std::adjacent_find(batch_scopes.begin(), batch_scopes.end(),
                                            [](MemoryScope a, MemoryScope b) { return a >= b; }) == batch_scopes.end();
  if (!ascending || std::find(batch_scopes.begin(), batch_scopes.end(), scope) == batch_scopes.end())
    return malformed_note("batch scopes must be sorted, unique, and contain the note scope");
  if (!is_hex_of_length(source.content_hash, 64)) return malformed_note("source content hash must be SHA-256 hex");
  if (supersedes.size() > kMaxSupersedes || !account_ids_valid(supersedes))
    return malformed_note("invalid superseded account IDs");
  // Recomputing the id means that changing a text, category or source field in the front matter by
  // hand makes the whole note invalid.
  for (const auto& c : candidates) {
    if (c.scope != scope || dovek_text::is_blank(c.text) || c.id != candidate_id(source, c.scope, c.category, c.text))
      return malformed_note("candidate scope or text is invalid");
  }
  return {};
}

// Builds the text and, for each candidate in order, the line on which its text starts, counted
// from 1.
std::expected<RenderedNote, MemoryError> RawMemoryNote::render() const {
  if (auto v = validate(); !v) return std::unexpected(std::move(v.error()));
  RenderedNote out;
  std::string& text = out.text;
  text.append(kFrontMatterMarker);
  text.append(dovek_formats::to_json(*this));
  text.push_back('\n');
  text.append(kFrontMatterMarker);
  text.append(kRawNoteTitle);
  size_t line_feeds = line_feeds_in(text);
  out.lines.reserve(candidates.size());
  for (const auto& c : candidates) {
    // An offset rather than a view, because the appends may move the string's storage.
    const size_t heading_at = text.size();
    text.append("\n## ");
    text.append(c.category);
    text.append(" [");
    text.append(c.id);
    text.append("]\n\n");
    // Counted rather than taken as 3, since validate does not forbid a line feed in a category.
    line_feeds += line_feeds_in(std::string_view(text).substr(heading_at));
    out.lines.push_back(line_feeds + 1);
    text.append(c.text);
    text.push_back('\n');
    line_feeds += line_feeds_in(c.text) + 1;
  }
  return out;
}

std::expected<std::string, MemoryError> RawMemoryNote::to_markdown() const {
  auto r = render();
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->text);
}

// Other categories stay even when their id is listed. Erasing candidates cannot make a valid note
// invalid, so nothing is checked again; the result tells whether the note changed.
bool RawMemoryNote::drop_superseded_tasks(const std::set<std::string>& ids) {
  const auto removed = std::erase_if(
      candidates, [&](const MemoryCandidate& c) { return c.category == kTaskCategory && ids.contains(c.id); });
  return removed > 0;
}

// The ids of the candidates left out are added to those already in pruned_source_ids, so the
// record of earlier pruning is kept. The result may have no candidates at all.
std::expected<RawMemoryNote, MemoryError> RawMemoryNote::prune_to_tasks() const {
  RawMemoryNote copy = *this;
  copy.candidates.clear();
  for (const auto& c : candidates) {
    if (c.category == kTaskCategory) copy.candidates.push_back(c);
    else copy.pruned_source_ids.push_back(c.id);
  }
  if (auto v = copy.validate(); !v) return std::unexpected(std::move(v.error()));
  return copy;
}

// Removes the candidates that match, by id or by entry, and keeps the rest. A count of 0 means
// that the copy equals this note. Unlike prune_to_tasks, it does not record the removed ids.
std::expected<std::pair<RawMemoryNote, size_t>, MemoryError> RawMemoryNote::retain_candidates(
    std::optional<std::string_view> entry, const std::set<std::string>& ids) const {
  RawMemoryNote copy = *this;
  const size_t removed = std::erase_if(copy.candidates, [&](const MemoryCandidate& c) {
    return ids.contains(c.id) || (entry && entry_names_text(c.text, *entry));
  });
  if (auto v = copy.validate(); !v) return std::unexpected(std::move(v.error()));
  return std::pair{std::move(copy), removed};
}

// The scopes are not sorted here: a list that is out of order, repeats a scope or lacks the note's
// own is refused.
std::expected<RawMemoryNote, MemoryError> RawMemoryNote::with_batch_scopes(std::vector<MemoryScope> scopes) const {
  RawMemoryNote copy = *this;
  copy.batch_scopes = std::move(scopes);
  if (auto v = copy.validate(); !v) return std::unexpected(std::move(v.error()));
  return copy;
}

}  // namespace dovek_memory::raw
