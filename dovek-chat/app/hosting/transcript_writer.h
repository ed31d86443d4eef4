#pragma once

// What a host writes to the conversation through, without the rest of the interface: blocks
// committed to the transcript, notices that reach it through the event channel, the commits of a
// burst released in one insertion, and the transcript wiped with its banner drawn again.

#include <string>
#include <vector>

#include "dovek-chat/app/app_fwd.h"
#include "dovek-tui/block_kind.h"
#include "dovek-tui/tail.h"

namespace dovek_chat::app::hosting {

class TranscriptWriter {
 public:
  [[nodiscard]] virtual IoResult commit(dovek_tui::commit::BlockKind kind, std::vector<Line> lines,
                                        Terminal& terminal) = 0;
  // Blocks of the streaming tail, with the pager's full texts of their shortened cells.
  [[nodiscard]] virtual IoResult commit_tail_units(std::vector<dovek_tui::commit::TailUnit> units,
                                                   Terminal& terminal) = 0;
  // Committed when the loop next takes its events; an error is shown in red.
  virtual void notice(std::string text, bool error = false) const = 0;
  // The end of a burst begun with the conversation view's `hold_commits`.
  [[nodiscard]] virtual IoResult release_commits(Terminal& terminal) = 0;
  // Screen, scrollback and the kept transcript wiped; the banner, when there is one, drawn again.
  [[nodiscard]] virtual IoResult reset_transcript(Terminal& terminal) = 0;

 protected:
  TranscriptWriter() = default;
  TranscriptWriter(const TranscriptWriter&) = default;
  TranscriptWriter& operator=(const TranscriptWriter&) = default;
  ~TranscriptWriter() = default;
};

}  // namespace dovek_chat::app::hosting
