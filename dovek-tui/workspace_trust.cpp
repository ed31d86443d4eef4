/*
 * Holds the terminal in raw mode for the life of a guard and draws the dialog that asks whether to
 * trust a folder. render() first builds the wrapped body, because its line count decides the
 * height of the box. It then pins the choices to the bottom of the box and fills the space above
 * them with the body. Drawing changes nothing in the dialog; `selected`, `error` and `persist` are
 * read anew on each call.
 */
#include "dovek-tui/workspace_trust.h"

#include <algorithm>
#include <vector>

#include "dovek-tui/selection_view.h"
#include "dovek-tui/style.h"
#include "dovek-tui/terminal.h"
#include "dovek-tui/text/wrap.h"
#include "dovek-tui/theme.h"
#include "text/utf8.h"

namespace dovek_tui::workspace_trust {

std::expected<RawModeGuard, dovek_fs::io::IoError> RawModeGuard::enable(int in) {
  // On failure no guard exists, so nothing later tries to leave a mode that was never entered.
  if (auto r = terminal::enable_raw_mode(in); !r) return std::unexpected(r.error());
  return RawModeGuard();
}

RawModeGuard::~RawModeGuard() {
  // A moved-from guard is inactive. That lets enable() hand its temporary out by move without
  // ending raw mode on the way.
  if (active_) (void)terminal::disable_raw_mode();
}

}  // namespace dovek_tui::workspace_trust

namespace dovek_tui::workspace_trust {

namespace {

using custom_terminal::buffer::Buffer;
using custom_terminal::buffer::Line;
using custom_terminal::buffer::Named;
using custom_terminal::buffer::Rect;
using custom_terminal::buffer::Span;
using custom_terminal::buffer::Style;
namespace modifier = custom_terminal::buffer::modifier;

// Decodes and encodes again, so a path with arbitrary bytes becomes drawable text; a stray 0xff
// byte turns into U+FFFD.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    auto d = dovek_text::decode(bytes, i);
    dovek_text::append_utf8(out, d.c);
    i += d.len;
  }
  return out;
}

void wrapped(std::vector<Line>& out, std::string_view text, uint16_t width, const Style& style) {
  // Empty text still takes one blank row, so the row count stays predictable.
  if (text.empty()) {
    out.emplace_back();
    return;
  }
  for (auto line : text::plain_lines(text, width))
    out.push_back(Line({Span{.text = std::string(line), .style = style}}));
}

}  // namespace

WorkspaceTrustDialog::WorkspaceTrustDialog(std::string_view path_bytes, bool persist)
    : path(valid_utf8(path_bytes)), persist(persist) {}

void WorkspaceTrustDialog::set_error(std::string_view message) {
  // Puts the cursor back on the trust option; a newer message replaces the older one.
  selected = 0;
  error = std::string(kSaveErrorPrefix) + std::string(message);
}

void WorkspaceTrustDialog::render(const Rect& area, Buffer& buffer) const {
  if (area.empty()) return;
  const auto& pal = theme::palette();
  const Style text_style{.fg = pal.text};
  buffer.set_style(area, text_style);
  // Two columns go to the side borders. At width 100 that leaves 98, a margin of 2 on each side
  // and 94 for text; at width 3 the margin shrinks to 0 and the text keeps 1 column.
  const uint16_t avail = area.width >= 2 ? static_cast<uint16_t>(area.width - 2) : 0;
  const auto margin = static_cast<uint16_t>(std::min<uint16_t>(avail / 2, 2));
  const auto text_width = static_cast<uint16_t>(std::max(avail - 2 * margin, 1));
  selection_view::SelectionView choices;
  choices.items = {selection_view::label_item("Yes, trust and continue"), selection_view::label_item("No, exit")};
  choices.selected = selected;
  choices.numbered = true;
  // The long hint is 53 columns wide, so it appears only where it fits whole.
  choices.hint = text_width > 52 ? "\u2191\u2193 navigate \u00b7 1/2 choose \u00b7 Enter confirm \u00b7 Esc cancel"
                                 : "\u2191\u2193 \u00b7 1/2 \u00b7 Enter \u00b7 Esc";

  std::vector<Line> body;
  wrapped(body, path, text_width, Style{.fg = pal.text, .add = modifier::kBold});
  body.emplace_back();
  if (!persist) {
    wrapped(body, "Trust applies only to this run and will not be saved.", text_width, Style{.add = modifier::kDim});
    body.emplace_back();
  }
  if (error) {
    wrapped(body, *error, text_width, Style{.fg = Named::Red});
    body.emplace_back();
  }
  wrapped(body, "Velmora agents can read, modify, and execute files with your user permissions.", text_width,
          text_style);
  wrapped(body, "Continue only if you trust the contents of this workspace.", text_width, text_style);

  const auto choice_rows = static_cast<uint32_t>(selection_view::row_layout(choices.items, 0).size());
  // The 5 extra rows are two borders, the padding above the body, the blank row below it and the
  // hint. Four body lines and two choices make 11 rows, cut to the area if that is shorter.
  const auto box_height = static_cast<uint16_t>(std::min<uint32_t>(body.size() + choice_rows + 5, area.height));
  style::MenuDialogBlock block{
      .style = text_style,
      .border_style = Style{.fg = pal.muted},
      .title_style = {},
      .title = Line({Span{.text = " Trust this workspace? ", .style = Style{.fg = pal.text, .add = modifier::kBold}}})};
  const Rect inner = block.render(buffer, Rect{.x = area.x, .y = area.y, .width = area.width, .height = box_height});
  if (inner.empty()) return;
  // One padding row above the body; the choices and their hint take the bottom rows.
  const auto choices_height = static_cast<uint16_t>(std::min<uint32_t>(choice_rows + 1, inner.height));
  const auto text_x = static_cast<uint16_t>(area.x + 1 + margin);
  // Counted from the bottom, so in a short area the choices keep their rows and the body loses
  // lines from its end.
  const auto choices_y = static_cast<uint16_t>(inner.bottom() - choices_height);
  // The padding row is given up when the choices fill the whole inner height.
  uint16_t y = static_cast<uint16_t>(inner.y + (inner.height > choices_height ? 1 : 0));
  for (const auto& line : body) {
    if (y + 1 >= choices_y) break;  // keep a blank row above the choices
    buffer.set_line(text_x, y++, line, text_width);
  }
  choices.render(Rect{.x = text_x, .y = choices_y, .width = text_width, .height = choices_height}, buffer);
}

}  // namespace dovek_tui::workspace_trust
