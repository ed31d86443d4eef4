/*
 * Narrows the lists behind three pickers. The model and session filters return indexes into the
 * caller's span in its original order, and the theme function turns such a list of indexes into
 * display rows. Queries are compared as given while the entries are lowercased, so callers must
 * pass the query already in lower case.
 */
#include "dovek-tui/picker_filters.h"

#include "text/ascii.h"
#include "text/unicode_class.h"

namespace dovek_tui {

namespace {

// Dropping empty parts makes "/a/b/" equal to "/a/b", since a trailing slash yields an empty last
// component.
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p)
    if (!part.empty()) out.push_back(part.string());
  return out;
}

}  // namespace

std::vector<size_t> model_picker::matching_entries(std::string_view query, std::span<const ModelEntry> entries) {
  std::vector<size_t> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // The provider prefix lets a query such as "p/m" match across the slash; one provider's models
    // go without it. An empty query matches every entry.
    std::string qualified = e.provider == "velmora" ? e.model : e.provider + "/" + e.model;
    if (dovek_text::lower_full(e.display_label).find(query) != std::string::npos ||
        dovek_text::lower_full(qualified).find(query) != std::string::npos)
      out.push_back(i);
  }
  return out;
}

std::vector<size_t> resume_picker::matching_rows(const std::optional<std::filesystem::path>& directory,
                                                 std::string_view query, std::span<const SessionRow> rows) {
  std::vector<size_t> out;
  auto dir = directory ? std::optional(components(*directory)) : std::nullopt;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // The whole path must agree, so sessions in a subdirectory are left out.
    if (dir && components(r.cwd) != *dir) continue;
    // A title may contain the query anywhere, but an id must begin with it: "ab" finds "ab12" and
    // not "1ab2".
    if (!query.empty() && dovek_text::to_ascii_lower(r.title).find(query) == std::string::npos &&
        !dovek_text::to_ascii_lower(r.session_id).starts_with(query))
      continue;
    out.push_back(i);
  }
  return out;
}

std::vector<theme_picker::ThemeRow> theme_picker::theme_rows(std::span<const size_t> listed,
                                                             std::span<const ThemeInfo> themes,
                                                             std::string_view current) {
  std::vector<ThemeRow> out;
  for (size_t i : listed) {
    // Indexes past the end are skipped, so a row's position can differ from its position in
    // listed.
    if (i >= themes.size()) continue;
    const auto& t = themes[i];
    out.push_back(ThemeRow{.name = t.name,
                           .detail = t.custom ? std::optional<std::string>("(custom)") : std::nullopt,
                           .current = t.name == current});
  }
  return out;
}

}  // namespace dovek_tui
