#pragma once

// One frame of the inline viewport and the commits of finished lines to the scrollback above it:
// the frame cycle every drawer follows (inside one synchronized update), the viewport's growth and
// its placement after a resize, and the one way transcript lines are committed.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "dovek-tui/block_kind.h"
#include "dovek-tui/custom_terminal/terminal.h"

namespace dovek_tui::app::viewport {

using custom_terminal::buffer::Buffer;
using custom_terminal::buffer::Line;
using custom_terminal::buffer::Rect;
using custom_terminal::terminal::IoError;
using custom_terminal::terminal::IoResult;
using custom_terminal::terminal::Size;
using custom_terminal::terminal::Terminal;

// Where the frame wants the cursor: shown at a position with a shape (0 to 6), or hidden.
struct FrameCursor {
  bool shown = false;
  uint16_t x = 0, y = 0;
  int shape = 0;
};

// What one frame needs from the screen that owns it.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Rows the viewport should have at this width.
  virtual uint16_t target_height(uint16_t width) = 0;
  // Draws the whole viewport into `frame` at `area`.
  virtual FrameCursor render(Buffer& frame, const Rect& area) = 0;
  // The screen changed size (the viewport is placed already); the owner schedules its reflow.
  virtual void resized(Size /*now*/, Size /*before*/) {}
};

// The viewport's height made `target` (at most the screen's), the screen scrolled when it grows
// past the last row.
[[nodiscard]] IoResult fit_viewport(Terminal& terminal, uint16_t target);

// The viewport for a new screen size: shorter when the screen is, kept on the last row when it
// sat there, else at its top. Resizes the buffers, erases what moved and forces a full repaint;
// returns whether the size changed.
[[nodiscard]] std::expected<bool, IoError> apply_resize(Terminal& terminal, Size now);

// Back to the inline view with the viewport it had: `area` and the screen size `remembered` with
// it are restored, then placed as above for the screen as it is now; a changed size is passed to
// `source`, whose owner schedules the reflow. The next frame repaints the whole viewport.
[[nodiscard]] IoResult apply_resize(Terminal& terminal, FrameSource& source, const Rect& area, Size remembered);

struct CommittedTranscript;

// One frame: resize check, growth, render, difference written, cursor, buffers swapped. With
// `held`, its held lines are inserted above the viewport first, in the same synchronized update.
[[nodiscard]] IoResult draw(Terminal& terminal, FrameSource& source, CommittedTranscript* held = nullptr);

// The lines committed so far, kept for the pager and for reflow.
struct CommittedTranscript {
  std::vector<Line> lines;
  bool has_committed = false;
  // While a full-screen view is shown commits only go to memory.
  bool alt_screen_mode = false;
  // While set, commits go to memory at once and their lines wait in `held` for one insertion
  // above the viewport: a burst of streamed lines costs one scroll, not one each.
  bool holding = false;
  std::vector<Line> held;
};

// What a committed block leaves for the terminal: the lines held before it, then its own.
struct HistoryWrite {
  std::vector<Line> held;
  std::vector<Line> lines;
};

// Records one block of `kind` (a transcript and the banner drop trailing empty lines; the banner
// always, and every kind but a continuation after the first block, is preceded by an empty line);
// what is to be inserted above the viewport, or none while lines are held, a full-screen view is
// shown or the block is empty.
std::optional<HistoryWrite> record_history_lines(CommittedTranscript& transcript, commit::BlockKind kind,
                                                 std::vector<Line> lines);
// The held lines taken for insertion; none are kept while a full-screen view is shown.
HistoryWrite take_held_lines(CommittedTranscript& transcript);
// Inserts what a commit left above the viewport, fitted to `target_height`: the held lines, then
// the block, each inside one synchronized update.
[[nodiscard]] IoResult write_history_lines(Terminal& terminal, HistoryWrite write, uint16_t target_height);

// Records one block as above and inserts it above the viewport; returns the transcript's length.
[[nodiscard]] std::expected<size_t, IoError> commit_history_lines(CommittedTranscript& transcript, Terminal& terminal,
                                                                  commit::BlockKind kind, std::vector<Line> lines,
                                                                  uint16_t target_height);

// Inserts the held lines above the viewport, inside one synchronized update.
[[nodiscard]] IoResult insert_held_lines(CommittedTranscript& transcript, Terminal& terminal, uint16_t target_height);

// The diagnostic record of a resize.
void log_resize(Size now, Size before, const Rect& area);

}  // namespace dovek_tui::app::viewport
