/*
 * Draws frames and moves committed lines into the scrollback, with both paths wrapped in a
 * synchronized update. A frame first inserts held lines, then settles the screen size and viewport
 * height, and only then renders, writes the difference and swaps buffers. Commits go to
 * CommittedTranscript first; what the terminal still needs travels separately as a HistoryWrite,
 * so recording and writing can be done apart. Errors end a sequence at the failing step and are
 * passed up.
 */
#include "dovek-tui/viewport.h"

#include <algorithm>
#include <string>

#include "dovek-tui/custom_terminal/insert_history.h"
#include "dovek-tui/scrollback.h"
#include "dovek-tui/terminal.h"
#include "log/log.h"

namespace dovek_tui::app::viewport {

namespace ct = custom_terminal::terminal;

namespace {

// Runs `step` inside a synchronized update whose end is written whatever happened; the step's
// error wins over the end's.
template <class F>
IoResult synchronized(Terminal& t, F&& step) {
  if (auto r = t.write("\x1b[?2026h"); !r) return r;
  IoResult result = [&] {
    // The guard ends the hold on every return from the step, before the closing sequence is
    // written and flushed.
    t.hold_flushes();
    struct End {
      Terminal& t;
      ~End() { t.end_hold(); }
    } end{t};
    return step();
  }();
  auto end = t.write_and_flush("\x1b[?2026l");
  if (!result) return result;
  return end;
}

}  // namespace

IoResult fit_viewport(Terminal& terminal, uint16_t target) { return terminal.set_viewport_height(target); }

void log_resize(Size now, Size before, const Rect& area) {
  auto size = [](Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); };
  dovek_log::debug("dovek_tui::app::viewport", "reflow: resize detected",
                   {{"size", size(now)},
                    {"last_known", size(before)},
                    {"previous_area", std::to_string(area.x) + "," + std::to_string(area.y) + " " +
                                          size(Size{.width = area.width, .height = area.height})}});
}

// Compares `now` with the terminal's last known size, so a second call with the same size does
// nothing and returns false.
std::expected<bool, IoError> apply_resize(Terminal& t, Size now) {
  const Size before = t.last_screen_size();
  if (now == before) return false;
  const Rect old = t.viewport_area();
  log_resize(now, before, old);
  const uint16_t h = std::min(now.height, old.height);
  const uint32_t bottom = uint32_t{old.y} + old.height;
  uint16_t top = old.y;
  // Take a viewport of 4 rows at y = 20 on a 24-row screen. Shrinking to 10 rows leaves it below
  // the edge, so top becomes 6; growing to 30 keeps it on the last row with top = 26. At y = 5 the
  // same growth would leave it where it is.
  const bool below = uint32_t{old.y} + h > now.height;
  const bool grew_on_last_row = now.height > before.height && bottom == before.height;
  if (below || grew_on_last_row) top = static_cast<uint16_t>(now.height > h ? now.height - h : 0);
  if (old.height > now.height || now.width != old.width || top != old.y) {
    Rect area{.x = old.x, .y = top, .width = now.width, .height = h};
    t.set_viewport_area(area);
    // The smaller of the two tops is passed so that rows the viewport has left are covered as
    // well: a move from 20 to 26 passes 20.
    if (auto r = ct::clear_viewport(t, 0, std::min(old.y, top)); !r) return std::unexpected(r.error());
  }
  t.set_last_screen_size(now);
  t.invalidate_previous_buffer();
  return true;
}

IoResult apply_resize(Terminal& t, FrameSource& source, const Rect& area, Size remembered) {
  // Both values must be restored before the size check below, which reads them as the old state to
  // compare with and to place the viewport from.
  t.set_viewport_area(area);
  t.set_last_screen_size(remembered);
  auto now = t.size();
  if (!now) return std::unexpected(now.error());
  auto resized = apply_resize(t, *now);
  if (!resized) return std::unexpected(resized.error());
  if (*resized) source.resized(*now, remembered);
  // An unchanged size makes the inner call return before it invalidates anything, so the full
  // repaint is requested here too.
  t.invalidate_previous_buffer();
  return {};
}

namespace {

// The held lines above the viewport, fitted to `target_height` first.
IoResult insert_held(CommittedTranscript& transcript, Terminal& t, uint16_t target_height) {
  // The lines leave `held` before any terminal call, so a failed insertion does not offer them
  // again; the committed copy in `lines` is untouched.
  auto lines = std::move(transcript.held);
  transcript.held.clear();
  if (transcript.alt_screen_mode) return {};
  if (auto h = t.hide_cursor(); !h) return h;
  if (auto f = fit_viewport(t, target_height); !f) return f;
  return custom_terminal::insert_history::insert_history_lines(t, lines);
}

}  // namespace

IoResult draw(Terminal& t, FrameSource& source, CommittedTranscript* held) {
  // Back from a stop: the shell wrote where the viewport was.
  if (terminal::take_continued()) t.invalidate_previous_buffer();
  return synchronized(t, [&]() -> IoResult {
    // The held lines' insertion hid the cursor already, in this same update.
    const bool inserts = held && !held->held.empty() && !held->alt_screen_mode;
    if (inserts) {
      if (auto r = insert_held(*held, t, source.target_height(t.viewport_area().width)); !r) return r;
    } else {
      // During a full-screen view held lines are dropped instead of inserted; record_history_lines
      // has already stored them in the transcript.
      if (held) held->held.clear();
      if (auto r = t.hide_cursor(); !r) return r;
    }
    auto size = t.size();
    if (!size) return std::unexpected(size.error());
    // Read before apply_resize, which overwrites the last known size that `resized` has to report.
    const Size before = t.last_screen_size();
    auto resized = apply_resize(t, *size);
    if (!resized) return std::unexpected(resized.error());
    if (*resized) source.resized(*size, before);
    // The height is asked for again because the resize may have changed the width, and the area is
    // read only after fitting since that can move the viewport.
    if (auto r = fit_viewport(t, source.target_height(t.viewport_area().width)); !r) return r;
    const Rect area = t.viewport_area();
    FrameCursor cursor = source.render(t.current_buffer(), area);
    if (auto r = ct::flush_buffer_diff(t); !r) return r;
    // The cursor is set after the difference has been written, so its final position is the one
    // the frame asked for.
    if (cursor.shown) {
      if (auto r = t.set_cursor_style(cursor.shape); !r) return r;
      if (auto r = t.show_cursor(); !r) return r;
      if (auto r = t.set_cursor_position(ct::Position{.x = cursor.x, .y = cursor.y}); !r) return r;
    } else if (auto r = t.hide_cursor(); !r) {
      return r;
    }
    // Reached only when every write above succeeded; an earlier error leaves the buffers
    // unswapped.
    t.swap_buffers();
    return t.flush();
  });
}

std::optional<HistoryWrite> record_history_lines(CommittedTranscript& transcript, commit::BlockKind kind,
                                                 std::vector<Line> lines) {
  if (lines.empty()) return std::nullopt;
  using commit::BlockKind;
  if (kind == BlockKind::UserMessage) commit::pad_user_block(lines);
  // A block made up only of empty lines vanishes here, before has_committed is set, so it does not
  // cause a separator for the next block.
  if (kind == BlockKind::Transcript || kind == BlockKind::Banner) {
    while (!lines.empty() && lines.back().spans.empty()) lines.pop_back();
    if (lines.empty()) return std::nullopt;
  }
  // A first user message gets no empty line in front, a second one does, and a continuation joins
  // directly onto what came before.
  if (kind == BlockKind::Banner || (kind != BlockKind::Continuation && transcript.has_committed))
    lines.insert(lines.begin(), Line{});
  transcript.has_committed = true;
  // The lines are copied here because they are moved into `held` or the returned write further
  // down.
  transcript.lines.insert(transcript.lines.end(), lines.begin(), lines.end());
  if (transcript.alt_screen_mode) return std::nullopt;
  if (transcript.holding) {
    transcript.held.insert(transcript.held.end(), std::make_move_iterator(lines.begin()),
                           std::make_move_iterator(lines.end()));
    return std::nullopt;
  }
  // Lines may still be waiting from when `holding` was set; taking them along puts them ahead of
  // this block.
  auto write = take_held_lines(transcript);
  write.lines = std::move(lines);
  return write;
}

HistoryWrite take_held_lines(CommittedTranscript& transcript) {
  HistoryWrite write;
  write.held = std::move(transcript.held);
  transcript.held.clear();
  if (transcript.alt_screen_mode) write.held.clear();
  return write;
}

IoResult write_history_lines(Terminal& t, HistoryWrite write, uint16_t target_height) {
  // Held lines were committed earlier and so go first; if their insertion fails, the block is not
  // attempted.
  for (auto* lines : {&write.held, &write.lines}) {
    if (lines->empty()) continue;
    auto r = synchronized(t, [&]() -> IoResult {
      if (auto h = t.hide_cursor(); !h) return h;
      if (auto f = fit_viewport(t, target_height); !f) return f;
      return custom_terminal::insert_history::insert_history_lines(t, *lines);
    });
    if (!r) return r;
  }
  return {};
}

std::expected<size_t, IoError> commit_history_lines(CommittedTranscript& transcript, Terminal& t,
                                                    commit::BlockKind kind, std::vector<Line> lines,
                                                    uint16_t target_height) {
  auto write = record_history_lines(transcript, kind, std::move(lines));
  // No write is a success too: the block was empty or lives only in memory, and the length
  // returned counts whatever was recorded.
  if (write)
    if (auto r = write_history_lines(t, std::move(*write), target_height); !r) return std::unexpected(r.error());
  return transcript.lines.size();
}

IoResult insert_held_lines(CommittedTranscript& transcript, Terminal& t, uint16_t target_height) {
  // With nothing held, the write has two empty lists and the terminal is not touched.
  return write_history_lines(t, take_held_lines(transcript), target_height);
}

}  // namespace dovek_tui::app::viewport
