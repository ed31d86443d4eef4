#pragma once

// The status-line field picker: every field in the order the edited row puts it, narrowed by a
// typed query; the field under the cursor is added to or removed from the edited row, and each
// listed field previews what the status line would show for it now. The keys, the opening and
// the saving are the interface core's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/status_line.h"
#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/status_line/item.h"

namespace dovek_chat::app::dialogs::status_line_picker {

using dovek_tui::status_line::StatusItem;
using dovek_tui::status_line::StatusLineItem;
using dovek_tui::status_line::StatusLineState;

using dovek_config::status_line::StatusLineConfig;

enum class EditedRow : uint8_t { First = 1, Second = 2 };

// What the status line already knows, for the previews' placeholders.
struct Facts {
  bool context_limit_known = false;
  bool not_on_branch = false;      // known not to be on a Git branch
  bool no_pull_request = false;    // a lookup found none
  bool no_context_window = false;  // the model reported none
};

struct StatusLinePicker {
  // The working copy; an absent first row counts as "model-with-reasoning" alone, an absent
  // second row as empty.
  StatusLineConfig edited;
  EditedRow row = EditedRow::First;
  std::string query;
  std::vector<StatusLineItem> order;
  std::vector<size_t> matches;  // positions in `order`
  size_t cursor = 0;            // index into `matches`
  Facts facts;

  // The field under the cursor.
  std::optional<StatusLineItem> current() const;
  // The edited row's fields, its default when absent.
  std::vector<StatusLineItem> edited_items() const;
  std::vector<StatusLineItem> other_items() const;
};

// Rebuilds the order, the matches and the cursor (on `focus` when it matches, else 0).
void apply_filter(StatusLinePicker& picker, std::optional<StatusLineItem> focus);
// Adds the field under the cursor to the edited row or removes it, taking it off the other row.
void toggle(StatusLinePicker& picker);

// Draws the picker (no border, one column in from each side).
void render_picker(const dovek_tui::custom_terminal::buffer::Rect& area,
                   dovek_tui::custom_terminal::buffer::Buffer& buffer, const StatusLinePicker& picker,
                   const StatusLineState& state);

// The status line drawn from `items` (as `line_of_items` joins them) with the spans of `field`
// in the accent colour, bold and underlined, without background or underline colour.
dovek_tui::custom_terminal::buffer::Line highlight_field(dovek_tui::custom_terminal::buffer::Line line,
                                                         const std::vector<StatusItem>& items, StatusLineItem field);

}  // namespace dovek_chat::app::dialogs::status_line_picker

namespace dovek_chat::app::dialogs::status_line_picker::render {

namespace list_line {
struct Header {
  std::string text;
  friend bool operator==(const Header&, const Header&) = default;
};
struct Spacer {
  friend bool operator==(const Spacer&, const Spacer&) = default;
};
struct Field {
  size_t match;  // index into `matches`
  friend bool operator==(const Field&, const Field&) = default;
};
}  // namespace list_line
using ListLine = std::variant<list_line::Header, list_line::Spacer, list_line::Field>;

// "On row N" and the chosen fields, a spacer, "Available" and the rest; "No matching fields"
// when nothing matches.
std::vector<ListLine> available_list(const StatusLinePicker& picker);

}  // namespace dovek_chat::app::dialogs::status_line_picker::render
