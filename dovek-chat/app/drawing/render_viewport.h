#pragma once

// One frame of the inline viewport, top to bottom: the top block (live lines, working indicator,
// keyed status, voice strip), the queue lines, the bottom pane (an overlay or the composer), the
// popup area and the footer. The draw step gathers the parts; this decides the regions, their
// heights and the hint and footer rows, and says where the cursor goes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/viewport.h"

namespace dovek_chat::app::drawing::render {

using dovek_tui::custom_terminal::buffer::Buffer;
using dovek_tui::custom_terminal::buffer::Line;
using dovek_tui::custom_terminal::buffer::Rect;

// An overlay or dialog of the bottom pane.
class PaneView {
 public:
  virtual ~PaneView() = default;
  virtual uint16_t height(uint16_t width) const = 0;
  virtual void render(Buffer& buffer, const Rect& area) const = 0;
};

// A popup below the pane (slash commands, mentions).
class PopupView {
 public:
  virtual ~PopupView() = default;
  // Entries shown (for the slash popup: those matching at the cursor).
  virtual size_t entries() const = 0;
  virtual void render(Buffer& buffer, const Rect& area) const = 0;
};

// 0 shortcuts help shown; 1 a second esc clears the composer; 2 a cleared text can be restored;
// 3 composer empty; 4 composer holds text.
enum class FooterHint : uint8_t { ShortcutsHelp = 0, EscAgain = 1, UndoClear = 2, ComposerEmpty = 3, ComposerText = 4 };

// The state of the main conversation, shown while a side conversation is open.
enum class MainState { NeedsApproval, NeedsInput, Running, Idle, Unavailable };

struct VoiceStripView {
  bool live = false;  // false while connecting
  bool muted = false;
  bool speaking = false;
  bool listening = false;
  std::string mic_meter;  // the level meters' glyphs
  std::string assistant_meter;
};

// The composer box: its wrapped rows (byte offsets where each starts), the cursor, and its drawing.
struct ComposerView {
  std::vector<size_t> row_starts;
  size_t cursor_byte = 0;
  uint16_t cursor_column = 0;
  // Draws the box over the pane, showing rows from `scroll` on.
  std::function<void(Buffer&, const Rect& pane, size_t scroll)> render;
};

struct ViewportParts {
  std::vector<Line> live_lines;
  std::vector<Line> queue_lines;
  uint16_t composer_desired_height = 0;
  // Open overlays, in precedence order: approval, user input, dialog, plan decision.
  const PaneView* approval = nullptr;
  const PaneView* user_input = nullptr;
  const PaneView* dialog = nullptr;
  const PaneView* plan_decision = nullptr;
  const PopupView* mention_popup = nullptr;
  const PopupView* slash_popup = nullptr;
  bool tall_terminal = false;  // more than 11 rows

  // From the app.
  std::function<void(Buffer&, const Rect&)> working_indicator;  // set while it runs
  std::optional<std::string> keyed_status;                      // the newest entry's label
  std::optional<VoiceStripView> voice;
  FooterHint footer_hint = FooterHint::ComposerEmpty;
  bool plan_suggestion = false;
  bool plan_mode = false;
  bool shell_mode = false;
  std::optional<MainState> side_conversation;
  size_t background_shells = 0;
  size_t agents_running = 0;
  size_t root_messages_waiting = 0;
  bool agents_hint = false;  // the agents hint's deadline has not passed
  bool status_dialog_open = false;
  // The status items laid out for a width (empty when none fits), primary and secondary.
  std::function<Line(uint16_t width)> status_items;
  std::function<Line(uint16_t width)> secondary_items;
  ComposerView composer;
};

// The heights of one frame's regions.
struct ViewportLayout {
  uint16_t top_rows = 0;  // the top block height + 1
  uint16_t queue_rows = 0;
  uint16_t pane_height = 0;
  uint16_t popup_height = 0;
  uint16_t footer_rows = 0;
  Rect top, queue, pane, popup, footer;
};

uint16_t top_block_height(const ViewportParts& parts);
ViewportLayout layout_viewport(const Rect& area, const ViewportParts& parts);

// The composer's first visible row after keeping the cursor row in view, and the cursor row.
// Rows are counted in full: a long paste wraps into far more rows than a screen has.
struct ComposerScroll {
  size_t offset = 0;
  size_t cursor_row = 0;
};
ComposerScroll composer_scroll(const std::vector<size_t>& row_starts, size_t cursor_byte, uint16_t pane_height,
                               size_t offset);

// Fills the buffer for one frame; `scroll` is the composer's scroll offset, stored back.
dovek_tui::app::viewport::FrameCursor render_viewport(Buffer& buffer, const Rect& area, const ViewportParts& parts,
                                                      size_t& scroll);
// The same with an offset kept in 16 bits, for texts of fewer rows.
dovek_tui::app::viewport::FrameCursor render_viewport(Buffer& buffer, const Rect& area, const ViewportParts& parts,
                                                      uint16_t& scroll);

// The shortcuts help rows.
const std::vector<std::string>& shortcut_help_rows();

}  // namespace dovek_chat::app::drawing::render
