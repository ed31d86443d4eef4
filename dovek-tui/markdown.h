#pragma once

// Assistant replies as styled lines, one source line at a time, so that a streamed reply is drawn
// as each line completes and never parsed again as a whole. Code fences are shaded, not
// highlighted; tables are laid out later, for a width (markdown_table.h).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_tui::markdown {

using custom_terminal::buffer::Color;
using custom_terminal::buffer::Line;
using custom_terminal::buffer::Span;
using custom_terminal::buffer::Style;

// What one reply's rendering carries from line to line.
struct MarkdownState {
  std::vector<size_t> list_indents{};  // byte indentation of each open list level, outermost first
  std::optional<std::string> cwd{};    // local link targets under it are shown relative to it
  bool in_code_fence = false;
};

// One event of the inline parse, as the renderers consume it.
struct Event {
  enum class Kind { Text, Code, Break, Start, End };
  enum class Tag { None, Emphasis, Strong, Strikethrough, Link };
  Kind kind = Kind::Text;
  Tag tag = Tag::None;
  std::string text{};  // the text, the code, or a link's destination
};

// The state of one inline pass: events in, spans out.
struct InlineRenderer {
  std::vector<Span> spans{};
  Style style{};
  std::optional<std::string> link_destination{};
  std::optional<Color> saved_fg{};
  std::optional<std::string> cwd{};

  void handle_event(const Event& event);
};

// The colours of this renderer in the theme in force.
Color accent();
Color link_destination_color();
Color code_fence_background();

// The inline pass of a text (strikethrough on, no other extension).
std::vector<Span> render_inline(std::string_view text, const std::optional<std::string>& cwd);
// The inline pass of a text that goes on, with nothing left open, from text whose pass ended in
// `style`; `style` becomes the style this pass ends in.
std::vector<Span> render_inline_from(std::string_view text, const std::optional<std::string>& cwd, Style& style);

// The text shown in parentheses after a link to `destination`: local paths percent-decoded, with
// forward slashes, and relative to `cwd` when under it; anything else as written.
std::string shown_destination(std::string_view destination, const std::optional<std::string>& cwd);

// Whether the markdown reader takes a text as a block of raw HTML, which shows nothing.
bool is_html_block(std::string_view text);

// One complete line of a reply (without its line break); updates the state.
Line render_assistant_line(std::string_view line, MarkdownState& state);
// The unfinished last line of a streaming reply: inline markup only, or the fence shade.
Line render_partial_line(std::string_view text, const MarkdownState& state);
// A reply line as the whole-text rendering shows it: two spaces in front unless it is empty.
Line indented_line(std::string_view line, MarkdownState& state);
// A whole text, each line through `indented_line` with one fresh state.
std::vector<Line> render_markdown_lines(std::string_view text);

}  // namespace dovek_tui::markdown
