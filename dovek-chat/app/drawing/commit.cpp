/*
 * Wipes, refills and repaints the terminal's conversation. A reset goes terminal first, then
 * memory, then the banner, which takes the same commit_history_lines path as a plain notice. The
 * italic notice is only built here, and its caller has to commit it. A repaint writes lines it is
 * given straight to the terminal and records nothing in a CommittedTranscript.
 */
#include "dovek-chat/app/drawing/commit.h"

#include "dovek-chat/app/drawing/resize_reflow.h"
#include "dovek-chat/app/drawing/screen.h"
#include "dovek-tui/custom_terminal/insert_history.h"
#include "dovek-tui/custom_terminal/terminal.h"

namespace dovek_chat::app::drawing::commit {

using dovek_tui::commit::BlockKind;

namespace ct = dovek_tui::custom_terminal::terminal;

IoResult reset_transcript(CommittedTranscript& transcript, Terminal& terminal,
                          app::drawing::resize_reflow::ResizeReflowState& reflow, const std::vector<Line>& banner,
                          uint16_t target_height) {
  if (auto r = ct::clear_screen_and_scrollback_synchronized(terminal); !r) return r;
  transcript.lines.clear();
  // Left true, this would put a separator line above the next block, although nothing stands
  // before it any more.
  transcript.has_committed = false;
  reflow.clear();
  if (banner.empty()) return {};
  auto committed =
      dovek_tui::app::viewport::commit_history_lines(transcript, terminal, BlockKind::Banner, banner, target_height);
  // By now the wipe is done and is not rolled back: a failed banner commit reports its error with
  // the old lines already gone.
  if (!committed) return std::unexpected(committed.error());
  return {};
}

std::expected<size_t, IoError> commit_notice_line(CommittedTranscript& transcript, Terminal& terminal,
                                                  std::string_view text, uint16_t target_height) {
  return dovek_tui::app::viewport::commit_history_lines(transcript, terminal, BlockKind::Notice, {Line::raw(text)},
                                                        target_height);
}

std::vector<Line> italic_notice_block(std::string_view text) {
  Line line;
  line.spans.push_back(
      dovek_tui::custom_terminal::buffer::Span{.text = std::string(text),
                                               .style = {.fg = {},
                                                         .bg = {},
                                                         .underline = {},
                                                         .add = dovek_tui::custom_terminal::buffer::modifier::kItalic,
                                                         .sub = 0}});
  return {line};
}

}  // namespace dovek_chat::app::drawing::commit

namespace dovek_chat::app::drawing {

IoResult repaint_transcript(const std::vector<Line>& lines, Terminal& terminal) {
  if (lines.empty()) return {};
  auto reflowed = resize_reflow::resize_reflow_lines(lines);
  // The terminal holds back its painting from here until the closing sequence, so the cleared
  // screen does not flicker.
  if (auto r = terminal.write("\x1b[?2026h"); !r) return r;
  // The steps run in a lambda so that a failure returns only from it, and the closing sequence
  // below is still sent.
  IoResult result = [&]() -> IoResult {
    if (auto r = terminal.hide_cursor(); !r) return r;
    if (auto r = terminal.clear_screen_and_scrollback(); !r) return r;
    if (auto r = dovek_tui::custom_terminal::insert_history::insert_history_lines(terminal, reflowed); !r) return r;
    const auto& a = terminal.viewport_area();
    if (a.width > 0 && a.height > 0) return dovek_tui::custom_terminal::terminal::clear_viewport(terminal, a.x, a.y);
    return {};
  }();
  auto end = terminal.write_and_flush("\x1b[?2026l");
  // A drawing error takes precedence over one from closing the update.
  if (!result) return result;
  return end;
}

}  // namespace dovek_chat::app::drawing
