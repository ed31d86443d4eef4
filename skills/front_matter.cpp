/*
 * Scans the text line by line after the opening "---", keeping the latest accepted description,
 * and returns at the closing line with the rest as the body. The scan runs on a copy with
 * normalised line ends, so offsets refer to that copy and not to the caller's text.
 */
#include "skills/front_matter.h"

#include "text/ascii.h"
#include "text/text.h"
#include "text/utf8.h"

namespace dovek_skills {

namespace {

// The length check keeps a lone quote, which is both first and last character, from being taken
// for a pair.
std::string_view strip_outer_quotes(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

std::optional<MarkdownFrontMatter> read_front_matter(std::string_view raw, FrontMatterOptions options) {
  MarkdownFrontMatter out;
  std::string text = dovek_text::normalise_line_ends(raw);
  if (!text.starts_with("---\n")) {
    out.body = std::move(text);
    return out;
  }
  out.opened = true;
  size_t pos = 4;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    size_t next = end == std::string::npos ? text.size() : end + 1;
    std::string_view line = dovek_text::trim_end_line_breaks(
        std::string_view(text.data() + pos, (end == std::string::npos ? text.size() : end) - pos));
    pos = next;
    if (line == "---") {
      // When the closing line ends the text, `pos` equals its size and the body is empty.
      out.body = text.substr(pos);
      return out;
    }
    if (line.starts_with(' ') || line.starts_with('\t')) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (dovek_text::trim_white_space(line.substr(0, colon)) != "description") continue;
    std::string_view value = dovek_text::trim_white_space(line.substr(colon + 1));
    if (value.empty() && !options.empty_value_replaces_description) continue;
    out.description = std::string(strip_outer_quotes(value));
  }
  // Also reached for "---\n" alone, where the loop never runs.
  return std::nullopt;
}

}  // namespace dovek_skills
