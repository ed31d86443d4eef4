/*
 * Turns diff text into styled lines and moves the scroll position of the view that holds them. The
 * text is cut at line feeds, and each piece becomes a line of one span, styled by its opening
 * characters and length with no memory of the lines before it. A key changes nothing but the
 * scroll offset, and the result tells the caller whether to close the view.
 */
#include "dovek-tui/diff_viewer.h"

#include <algorithm>
#include <string>

#include "dovek-tui/theme.h"

namespace dovek_tui::diff_viewer {

namespace {

namespace modifier = custom_terminal::buffer::modifier;
using custom_terminal::buffer::Color;
using custom_terminal::buffer::Named;
using custom_terminal::buffer::Span;
using custom_terminal::buffer::Style;
using custom_terminal::input::Key;
using custom_terminal::input::KeyCode;

// The blank at the end of each entry is part of the match: "--- a/file" is dimmed, while a bare
// "---" matches none of these and stays plain.
constexpr std::string_view kFileHeaders[] = {
    "index ",       "--- ",      "+++ ", "new file mode ", "deleted file mode ", "similarity index ",
    "rename from ", "rename to "};

Style style_of(std::string_view l) {
  const auto& p = theme::palette();
  if (l.starts_with('-') && (l.size() < 3 || !l.starts_with("---"))) return Style{.bg = p.diff_removed};
  if (l.starts_with('+') && (l.size() < 3 || !l.starts_with("+++"))) return Style{.bg = p.diff_added};
  if (l.size() == 1) return {};
  // Has to come before the length check below, or a bare "@@" would lose its style.
  if (l.starts_with("@@")) return Style{.fg = Color{Named::Cyan}, .add = modifier::kBold};
  if (l.size() < 4) return {};
  if (l.size() > 10 && l.starts_with("diff --git ")) return Style{.add = modifier::kDim};
  for (auto h : kFileHeaders)
    if (l.starts_with(h)) return Style{.add = modifier::kDim};
  return {};
}

}  // namespace

Line diff_line(std::string_view line) {
  // A carriage return left in the line shows as a space; every other character stays as written.
  std::string text(line);
  std::replace(text.begin(), text.end(), '\r', ' ');
  // The style is picked while the text is still here; the next line moves it into the span.
  Style style = style_of(text);
  return Line({Span{.text = std::move(text), .style = style}});
}

std::vector<Line> render_diff_text(std::string_view text) {
  std::vector<Line> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    out.push_back(diff_line(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos)));
    // A line feed at the very end adds no empty line, so "-a\n+b\n" gives two lines. Empty text
    // gives none.
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

bool DiffViewer::handle_key(const Key& key) {
  const bool ctrl = key.modifiers & custom_terminal::input::mods::kCtrl;
  // The offset is unsigned, so it is compared before subtracting: 5 up by 10 becomes 0 and does
  // not wrap round.
  auto up = [&](size_t n) { scroll = scroll > n ? scroll - n : 0; };
  auto down = [&](size_t n) { scroll = std::min(scroll + n, max_scroll()); };
  switch (key.code) {
    case KeyCode::Esc:
      return true;
    case KeyCode::Up:
      up(1);
      return false;
    case KeyCode::Down:
      down(1);
      return false;
    case KeyCode::PageUp:
      up(page());
      return false;
    case KeyCode::PageDown:
      down(page());
      return false;
    case KeyCode::Home:
      scroll = 0;
      return false;
    case KeyCode::End:
      scroll = max_scroll();
      return false;
    case KeyCode::Char:
      break;
    default:
      return false;
  }
  // Tested ahead of the modifiers, so "q" closes the view even with Ctrl or Alt held.
  if (key.ch == 'q') return true;
  // Every branch in here returns, so a Ctrl combination never acts as the plain letter below. With
  // a page of one row, half a page is 0 and the view stays put.
  if (ctrl) {
    switch (key.ch) {
      case 'c':
      case 'C':
        return true;
      case 'u':
        up(page() / 2);
        return false;
      case 'd':
        down(page() / 2);
        return false;
      default:
        return false;
    }
  }
  switch (key.ch) {
    case 'k':
      up(1);
      break;
    case 'j':
      down(1);
      break;
    case 'b':
      up(page());
      break;
    case ' ':
    case 'f':
      down(page());
      break;
    case 'g':
      scroll = 0;
      break;
    case 'G':
      scroll = max_scroll();
      break;
    default:
      break;
  }
  return false;
}

}  // namespace dovek_tui::diff_viewer
