/*
 * Builds the prompt's lines from a title and a body: the title becomes a single bold line, and the
 * body is split at line feeds and each piece wrapped by itself, so a wrap never joins two body
 * lines. An empty body adds nothing after the title.
 */
#include "dovek-tui/approval/overlay_text.h"

#include <algorithm>

#include "dovek-tui/text/wrap.h"

namespace dovek_tui::approval::overlay {

namespace {

// Lines at line feeds, a carriage return before one dropped, nothing after a final one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Stopping once `start` reaches the size is what drops the empty line after a final line feed:
  // `a\n` gives one line, `a\n\n` two.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    auto line = text.substr(start, end - start);
    // A carriage return on a last line with no line feed stays.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::vector<custom_terminal::buffer::Line> title_and_body_lines(std::string_view title, std::string_view body,
                                                                uint16_t width) {
  using namespace custom_terminal::buffer;
  std::vector<Line> out;
  Line head;
  for (size_t start = 0;;) {
    size_t nl = title.find('\n', start);
    head.spans.push_back(
        Span{.text = std::string(title.substr(start, nl == std::string_view::npos ? nl : nl - start)), .style = {}});
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  head.style = Style{.add = modifier::kBold};
  out.push_back(std::move(head));
  const text::WrapSettings settings;  // the wrapper's own: optimal fit at Unicode breaks
  for (auto line : split_lines(body)) {
    for (auto r : text::wrap_ranges(line, std::max<uint16_t>(width, 1), settings))
      out.push_back(Line::raw(line.substr(r.start, r.end - r.start)));
  }
  return out;
}

}  // namespace dovek_tui::approval::overlay
