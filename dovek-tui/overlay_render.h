#pragma once

// The overlays drawn over the bottom of the inline viewport that have no renderer of their own:
// the rename-session dialog, the on/off toggle dialogs, the fork picker's header over its list,
// and a selection list with a details pane.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/selection_view.h"

namespace dovek_tui::overlay_render {

using custom_terminal::buffer::Buffer;
using custom_terminal::buffer::Line;
using custom_terminal::buffer::Rect;

inline constexpr std::string_view kRenameHint = "Enter to save \u00b7 Esc to cancel";
inline constexpr std::string_view kToggleHint = "Tab to toggle \u00b7 Enter to confirm \u00b7 Esc to cancel";

// The name being edited with its cursor (a byte offset on a character boundary) and the message
// the dialog's keys set.
void render_rename_dialog(const Rect& area, Buffer& buffer, std::string_view text, size_t cursor,
                          std::optional<std::string_view> message);

struct ToggleDialog {
  std::string label;  // "Fast mode"
  std::string body;
  std::optional<bool> value;  // none: not chosen yet
};
void render_toggle_dialog(const Rect& area, Buffer& buffer, const ToggleDialog& dialog);
// The rows a toggle dialog with `body` asks for in a viewport `width` columns wide: the body
// wrapped to the width less 6 (1 column under 8), and 7 more, so that every body line sits above
// the empty row over the value line.
uint16_t toggle_dialog_height(std::string_view body, uint16_t width);

// The header lines in the top rows, the list in the rows below.
void render_fork_picker(const Rect& area, Buffer& buffer, const std::vector<Line>& header,
                        const selection_view::SelectionView& list);

// The list above a details pane of area height - 4 rows (0 to 6) showing "{description}\n\n{note}".
void render_selection_with_details(const Rect& area, Buffer& buffer, const selection_view::SelectionView& list,
                                   std::string_view description, std::string_view note);

}  // namespace dovek_tui::overlay_render
