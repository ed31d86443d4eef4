#pragma once

// Going back to an earlier message: the transcript held in memory cut back to the chosen user
// message, the terminal written again from what is kept, and the message's text back in the
// composer for editing.

#include <optional>
#include <string>
#include <vector>

#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/drawing/conversation_view.h"
#include "dovek-chat/app/hosting/transcript_writer.h"

namespace dovek_tui::selection_view {
struct SelectionView;
}

namespace dovek_chat::app::composer::backtrack {

// A copy of the in-memory transcript; it shares nothing with the App's.
struct TranscriptSnapshot {
  std::vector<Line> lines;
  dovek_tui::transcript::PagerReplacementStore replacements;
  std::vector<drawing::EarlierMessage> anchors;
};

// With anchor i: the lines before message i, the anchors before it and the replacements that
// start no later than that; without one, a whole copy. The view is not changed.
TranscriptSnapshot truncate_in_memory(const drawing::ConversationView& view, std::optional<size_t> anchor);

// The menu of the messages to go back to, one row each (their line ends shown as " ↵ "), the
// newest selected.
dovek_tui::selection_view::SelectionView earlier_messages_menu(const std::vector<drawing::EarlierMessage>& messages);

// The terminal's scroll region reset and the kept lines committed again.
[[nodiscard]] IoResult write_again(hosting::TranscriptWriter& out, Terminal& terminal, std::vector<Line> lines);

}  // namespace dovek_chat::app::composer::backtrack
