#pragma once

// The transcript operations of the terminal layer: wiping the whole transcript, and the plain and
// italic notice lines committed through the one commit path.

#include <expected>
#include <string_view>
#include <vector>

#include "dovek-chat/app/drawing/resize_reflow.h"
#include "dovek-tui/viewport.h"

namespace dovek_chat::app::drawing::commit {

using dovek_tui::app::viewport::CommittedTranscript;
using dovek_tui::app::viewport::IoError;
using dovek_tui::app::viewport::IoResult;
using dovek_tui::app::viewport::Line;
using dovek_tui::app::viewport::Terminal;

// Wipes screen, scrollback and the committed transcript (inside one synchronized update); the
// transcript is emptied and a pending resize repaint cancelled only when the terminal part
// succeeded. Then the banner lines, when there are any, are committed again as the banner block.
[[nodiscard]] IoResult reset_transcript(CommittedTranscript& transcript, Terminal& terminal,
                                        app::drawing::resize_reflow::ResizeReflowState& reflow,
                                        const std::vector<Line>& banner, uint16_t target_height);

// One plain notice line.
[[nodiscard]] std::expected<size_t, IoError> commit_notice_line(CommittedTranscript& transcript, Terminal& terminal,
                                                                std::string_view text, uint16_t target_height);

// A block of one line holding the text as one italic span.
std::vector<Line> italic_notice_block(std::string_view text);

}  // namespace dovek_chat::app::drawing::commit
