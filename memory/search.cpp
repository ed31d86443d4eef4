#include "memory/search.h"

#include <algorithm>

#include "fs/path.h"
#include "memory/files.h"
#include "memory/raw_files.h"
#include "memory/state.h"
#include "memory/store.h"
#include "text/ascii.h"
#include "text/unicode_class.h"
#include "text/utf8.h"

namespace dovek_memory::search {

namespace {

bool is_query_word_char(char32_t c) {
  if (c < 0x80) return dovek_text::is_ascii_alnum(static_cast<char>(c));
  return dovek_text::is_alphanumeric(c);
}

std::unexpected<MemoryError> not_readable(const std::filesystem::path& path) {
  return std::unexpected(MemoryError(MemoryError::InvalidMemoryFile{path}));
}

// Lines as the memory reads them: each ends at "\n" with one "\r" before it dropped, and no line
// follows a final "\n".
template <class F>
void for_each_text_line(std::string_view text, F&& f) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(at, end - at);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!f(line, at)) return;
    at = nl == std::string_view::npos ? text.size() : nl + 1;
  }
}

}  // namespace

std::expected<std::vector<std::string>, MemoryError> query_terms(std::string_view query) {
  const std::string_view trimmed = dovek_text::trim_white_space(query);
  if (trimmed.empty()) return std::unexpected(MemoryError(MemoryError::EmptyQuery{}));
  if (trimmed.size() > 1024) return std::unexpected(MemoryError(MemoryError::QueryTooLarge{1024}));
  std::vector<std::string> terms;
  size_t word_start = 0;
  size_t i = 0;
  auto flush = [&](size_t end) {
    if (end > word_start) terms.push_back(dovek_text::lower_full(trimmed.substr(word_start, end - word_start)));
  };
  while (i < trimmed.size()) {
    const auto d = dovek_text::decode(trimmed, i);
    if (!d.well_formed || !is_query_word_char(d.c)) {
      flush(i);
      word_start = i + d.len;
    }
    i += d.len;
  }
  flush(trimmed.size());
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  if (terms.empty()) return std::unexpected(MemoryError(MemoryError::EmptyQuery{}));
  return terms;
}

std::strong_ordering compare_results(const MemorySearchResult& a, const MemorySearchResult& b) {
  if (auto c = b.match_count <=> a.match_count; c != 0) return c;
  if (auto c = b.scope <=> a.scope; c != 0) return c;  // project first
  if (auto c = b.curated <=> a.curated; c != 0) return c;
  if (a.generated_at.has_value() != b.generated_at.has_value()) {
    return a.generated_at.has_value() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (a.generated_at) {
    if (auto c = *b.generated_at <=> *a.generated_at; c != 0) return c;
  }
  if (auto c = a.path <=> b.path; c != 0) return c;
  return a.start_line <=> b.start_line;
}

std::string display_memory_path(const std::filesystem::path& relative) {
  std::string text = dovek_fs::path::path_to_text(relative);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::optional<std::filesystem::path> memory_relative_of(const std::filesystem::path& memories,
                                                        const std::filesystem::path& full) {
  const auto base = dovek_fs::path::components(memories);
  const auto parts = dovek_fs::path::components(full);
  if (parts.size() < base.size() || !std::equal(base.begin(), base.end(), parts.begin())) return std::nullopt;
  std::filesystem::path rest;
  for (size_t i = base.size(); i < parts.size(); ++i) rest /= parts[i];
  return rest;
}

std::expected<std::filesystem::path, MemoryError> memory_relative_path(const std::filesystem::path& memories,
                                                                       std::string_view requested) {
  if (requested.empty()) return not_readable({});
  std::filesystem::path rest(requested);
  if (rest.is_absolute()) {
    auto inside = memory_relative_of(memories, rest);
    if (!inside) return not_readable(rest);
    if (inside->empty()) return not_readable({});
    rest = std::move(*inside);
  }
  for (const auto& part : dovek_fs::path::components(rest)) {
    if (part == "/" || part == "." || part == "..") return not_readable(std::filesystem::path(requested));
  }
  return rest;
}

std::expected<SearchFile, MemoryError> resolve_memory_file(const store::MemoryStore& store,
                                                           const std::filesystem::path& relative) {
  const std::filesystem::path memories = store.memories_dir();
  for (MemoryScope scope : {MemoryScope::Global, MemoryScope::Project}) {
    auto paths = store.scope_paths(scope);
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

std::set<std::string> superseded_ids(const state::MemoryScopeState* scope_state) {
  std::set<std::string> ids;
  if (!scope_state) return ids;
  for (const auto& [file, list] : scope_state->corrections) ids.insert(list.begin(), list.end());
  return ids;
}

MemoryFileWindow window_of(std::string_view text, size_t start_line, size_t line_count) {
  MemoryFileWindow w;
  w.start_line = std::max<size_t>(start_line, 1);
  const size_t count = std::clamp<size_t>(line_count, 1, kMaxWindowLines);
  w.end_line = w.start_line - 1;
  size_t index = 0;  // lines seen
  size_t taken = 0;
  for_each_text_line(text, [&](std::string_view line, size_t) {
    ++index;
    if (index < w.start_line) return true;
    if (taken == count) {
      w.truncated = true;
      return false;
    }
    std::string display = std::to_string(index) + ": ";
    display.append(line);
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

}  // namespace dovek_memory::search
