/*
 * Builds styled lines and draws menu boxes and rows, taking colours from the current theme palette
 * at the time of each call. The shortening functions share one pattern: return the input when it
 * fits, otherwise keep what fits and append an ellipsis. For a dialog, menu_dialog_block fixes the
 * styles and title, and render then paints them and returns the area left for content.
 */
#include "dovek-tui/style.h"

#include <algorithm>

#include "dovek-tui/text/width.h"
#include "dovek-tui/theme.h"
#include "text/utf8.h"

namespace dovek_tui::style {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

namespace modifier = custom_terminal::buffer::modifier;

Style dim() { return Style{.add = modifier::kDim}; }

Style fg(const custom_terminal::buffer::Color& c) { return Style{.fg = c}; }

size_t line_width(const Line& line) {
  size_t w = 0;
  for (const auto& s : line.spans) w += text::display_width(s.text);
  return w;
}

}  // namespace

std::string truncate_to_width(std::string_view text, size_t limit) {
  if (text::display_width(text) <= limit) return std::string(text);
  // Must come before the loop, where limit - 1 would wrap around for 0.
  if (limit == 0) return {};
  std::string out;
  size_t used = 0;
  text::GraphemeIterator it(text);
  for (auto g = it.next(); !g.empty(); g = it.next()) {
    size_t w = text::grapheme_width(g);
    // One column is held back for the ellipsis. Stopping at the first grapheme that does not fit,
    // rather than skipping it, keeps the result a true prefix of the text.
    if (used + w > limit - 1) break;
    used += w;
    out += g;
  }
  out += kEllipsis;
  return out;
}

std::string truncate_with_ellipsis(std::string_view text, size_t n) {
  if (dovek_text::char_count(text) <= n) return std::string(text);
  // The ellipsis comes on top of the n characters, so a cut text has n + 1.
  std::string out(dovek_text::first_chars(text, n));
  out += kEllipsis;
  return out;
}

Line truncate_line(const Line& line, uint16_t width) {
  if (line_width(line) <= width) return line;
  if (width == 0) return Line{};
  Line out;
  // The budget runs on across spans: "ab" and "cdef" at width 4 start with 3, keep "ab" and "c",
  // then add the ellipsis. If a span uses it up exactly, the next visible grapheme triggers the
  // cut and its empty remainder is not pushed.
  size_t budget = width - 1u;
  for (const auto& span : line.spans) {
    std::string kept;
    bool cut = false;
    text::GraphemeIterator it(span.text);
    for (auto g = it.next(); !g.empty(); g = it.next()) {
      size_t w = text::grapheme_width(g);
      if (w > budget) {
        cut = true;
        break;
      }
      budget -= w;
      kept += g;
    }
    if (!kept.empty()) out.spans.push_back(Span{.text = std::move(kept), .style = span.style});
    if (cut) break;
  }
  out.spans.push_back(Span{.text = std::string(kEllipsis), .style = dim()});
  return out;
}

Line compaction_line(uint8_t trigger) {
  // Any trigger other than 1 or 2 reads as unknown.
  std::string_view label = trigger == 1 ? "manual" : trigger == 2 ? "auto" : "unknown";
  return Line({Span{.text = "context compacted (" + std::string(label) + ")", .style = dim()}});
}

MenuDialogBlock menu_dialog_block(std::vector<Span> title) {
  const auto& p = theme::palette();
  MenuDialogBlock block{.style = fg(p.text), .border_style = fg(p.muted), .title_style = fg(p.muted), .title = {}};
  // An empty title stays unset, so render leaves the top border unbroken.
  if (!title.empty()) block.title = Line(std::move(title));
  return block;
}

Rect MenuDialogBlock::render(Buffer& buffer, const Rect& area) const {
  if (area.empty()) return area;
  buffer.set_style(area, style);
  // The empty check above guarantees a width and height of at least 1, so neither subtraction goes
  // below the area's origin.
  const uint16_t right = static_cast<uint16_t>(area.x + area.width - 1);
  const uint16_t bottom = static_cast<uint16_t>(area.bottom() - 1);
  auto put = [&](uint16_t x, uint16_t y, std::string_view glyph) { buffer.set_stringn(x, y, glyph, 1, border_style); };
  for (uint16_t x = area.x; x <= right; ++x) {
    put(x, area.y, "\u2500");
    put(x, bottom, "\u2500");
  }
  for (uint16_t y = area.y; y <= bottom; ++y) {
    put(area.x, y, "\u2502");
    put(right, y, "\u2502");
  }
  // Corners go last because both edge loops have already drawn over these cells; the title then
  // overwrites the top border between them.
  put(area.x, area.y, "\u250c");
  put(right, area.y, "\u2510");
  put(area.x, bottom, "\u2514");
  put(right, bottom, "\u2518");
  if (title && area.width > 2) {
    Line t = *title;
    t.style = title_style.patch(t.style);
    buffer.set_line(static_cast<uint16_t>(area.x + 1), area.y, t, static_cast<uint16_t>(area.width - 2));
  }
  Rect inner = area;
  // An 8 by 3 area at the origin leaves 6 by 1 at (1, 1). With a width or height of 1 there is no
  // inside, so the size becomes zero.
  if (area.width >= 2 && area.height >= 2) {
    inner = Rect{.x = static_cast<uint16_t>(area.x + 1),
                 .y = static_cast<uint16_t>(area.y + 1),
                 .width = static_cast<uint16_t>(area.width - 2),
                 .height = static_cast<uint16_t>(area.height - 2)};
  } else {
    inner.width = inner.height = 0;
  }
  return inner;
}

void menu_row(Buffer& buffer, const Rect& area, bool selected, std::string_view label) {
  const auto& p = theme::palette();
  // Both prefixes take two columns, so labels stay aligned as the selection moves.
  std::string text = selected ? "\u2192 " : "  ";
  text += label;
  buffer.set_stringn(area.x, area.y, text, area.width, fg(selected ? p.accent : p.text));
}

Line pager_header_line(uint16_t width) {
  std::string text = "Velmora Transcript ";
  // The title with its trailing space is 19 characters; the check keeps width - 19u from wrapping
  // on narrower screens. Width 25 adds 6 rule glyphs.
  if (width >= 20)
    for (size_t i = 0; i < width - 19u; ++i) text += "\u2500";
  return Line({Span{.text = std::string(dovek_text::first_chars(text, width)), .style = dim()}});
}

Line scheduled_automation_line(std::string_view id, std::string_view prompt) {
  return Line({Span{.text = "scheduled automation", .style = dim()},
               Span{.text = " " + std::string(id) + " \u00b7 " + std::string(prompt), .style = {}}});
}

std::vector<Span> breadcrumb_spans(const Breadcrumb& label) {
  const auto& p = theme::palette();
  std::vector<Span> out;
  if (!label.parents.empty()) {
    std::string joined;
    for (const auto& s : label.parents) {
      if (!joined.empty()) joined += '/';
      joined += s;
    }
    out.push_back(Span{.text = joined + "/", .style = fg(p.grey)});
  }
  out.push_back(label.name);
  if (label.number) out.push_back(Span{.text = " " + std::to_string(*label.number), .style = fg(p.grey)});
  return out;
}

}  // namespace dovek_tui::style
