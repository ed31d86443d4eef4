#include "dovek-chat/app/drawing/commit.h"

#include "dovek-tui/custom_terminal/terminal.h"

namespace dovek_chat::app::drawing::commit {

using dovek_tui::commit::BlockKind;

namespace ct = dovek_tui::custom_terminal::terminal;

IoResult reset_transcript(CommittedTranscript& transcript, Terminal& terminal,
                          app::drawing::resize_reflow::ResizeReflowState& reflow, const std::vector<Line>& banner,
                          uint16_t target_height) {
  if (auto r = ct::clear_screen_and_scrollback_synchronized(terminal); !r) return r;
  transcript.lines.clear();
  transcript.has_committed = false;
  reflow.clear();
  if (banner.empty()) return {};
  auto committed =
      dovek_tui::app::viewport::commit_history_lines(transcript, terminal, BlockKind::Banner, banner, target_height);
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
