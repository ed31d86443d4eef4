/*
 * Keeps the committed lines, the pager's replacements and the earlier messages in step. The latter
 * two refer to lines by index, so whatever removes lines from the front must shift or drop them
 * too. A commit records its block, adds a pager entry if needed and then applies the cap, which
 * does that shifting.
 */
#include "dovek-chat/app/drawing/conversation_view.h"

#include "dovek-tui/scrollback.h"
#include "formats/uuid.h"
#include "log/log.h"

namespace dovek_chat::app::drawing {

std::string new_message_id() {
  auto id = dovek_formats::Uuid::v4();
  // Without entropy there is no safe id to make: the empty id fails the turn start's check
  // instead of colliding with another message's.
  return id ? id->to_string() : std::string();
}

std::optional<dovek_tui::app::viewport::HistoryWrite> ConversationView::commit(dovek_tui::commit::TailUnit unit) {
  // Read before the lines are moved out of the unit below.
  const size_t cell_lines = unit.lines.size();
  auto write = dovek_tui::app::viewport::record_history_lines(transcript_, unit.kind, std::move(unit.lines));
  const size_t end = transcript_.lines.size();
  // A shortened result gets an entry even when the cell was not cut, so its whole text can take
  // its place once read.
  if ((unit.pager_lines || unit.whole_result) && cell_lines > 0 && cell_lines <= end) {
    auto shown = unit.pager_lines
                     ? std::move(*unit.pager_lines)
                     : std::vector<dovek_tui::custom_terminal::buffer::Line>(
                           transcript_.lines.end() - static_cast<ptrdiff_t>(cell_lines), transcript_.lines.end());
    pager_replacements_.push(dovek_tui::transcript::PagerReplacement{.lines = std::move(shown),
                                                                     .whole_result = std::move(unit.whole_result),
                                                                     .start = end - cell_lines,
                                                                     .end = end});
    // Has to come before the cap, which may replace the store that owns this entry.
    show_early_whole_result(pager_replacements_.entries().back());
  }
  (void)cap_transcript_after_commit(end - std::min(cell_lines, end), end);
  return write;
}

std::pair<size_t, size_t> ConversationView::cap_transcript_after_commit(size_t start, size_t end) {
  const size_t n = transcript_.lines.size();
  if (n <= kTranscriptCap) return {start, end};
  // With 50,001 lines the cut is sought at 5,001; preview_block_end may shift it so that a
  // tool-output block is not split.
  const size_t c = dovek_tui::scrollback::output_preview::preview_block_end(transcript_.lines, n, n - kTranscriptKeep);
  transcript_.lines.erase(transcript_.lines.begin(), transcript_.lines.begin() + static_cast<ptrdiff_t>(c));
  dovek_tui::transcript::PagerReplacementStore kept;
  for (const auto& e : pager_replacements_.entries()) {
    // An entry the cut runs through is dropped whole, as its text stands for the complete cell.
    // With c at 5,001, one from 5,010 to 5,020 moves to 9 to 19.
    if (e.start < c || e.end <= c) continue;
    auto moved = e;
    moved.start -= c;
    moved.end -= c;
    kept.push(std::move(moved));
  }
  pager_replacements_ = std::move(kept);
  note_dropped(c);
  std::vector<EarlierMessage> anchors;
  std::optional<size_t> anchor;
  for (size_t i = 0; i < earlier_messages_.size(); ++i) {
    auto m = earlier_messages_[i];
    if (m.end <= c) continue;
    // Unlike a pager entry, a message cut in part stays: with c at 5,001, one from 4,990 to 5,010
    // becomes 0 to 9.
    m.start = m.start > c ? m.start - c : 0;
    m.end -= c;
    // The anchor is an index into the messages, so it is renumbered to the message's new place, or
    // left empty if that message was dropped.
    if (edit_anchor_ == i) anchor = anchors.size();
    anchors.push_back(std::move(m));
  }
  earlier_messages_ = std::move(anchors);
  edit_anchor_ = anchor;
  const size_t kept_lines = transcript_.lines.size();
  dovek_log::debug("dovek_tui::app", "trimmed in-memory TUI transcript",
                   {{"dropped", std::to_string(c)},
                    {"retained", std::to_string(kept_lines)},
                    {"total_dropped", std::to_string(total_dropped_)}});
  // Positions before the cut become 0: with c at 5,001, a block from 49,998 to 50,001 comes back
  // as 44,997 to 45,000.
  auto fit = [&](size_t v) { return std::min(v > c ? v - c : 0, kept_lines); };
  return {fit(start), fit(end)};
}

void ConversationView::start_over(dovek_tui::transcript::PagerReplacementStore replacements,
                                  std::vector<EarlierMessage> messages) {
  transcript_.lines.clear();
  transcript_.has_committed = false;
  pager_replacements_ = std::move(replacements);
  earlier_messages_ = std::move(messages);
  edit_anchor_.reset();
}

size_t ConversationView::message_start(size_t start) const {
  const auto& lines = transcript_.lines;
  // A line without spans is taken for the separator, and just one is skipped: an empty line at 7
  // gives 8.
  if (start < lines.size() && lines[start].spans.empty()) ++start;
  return std::min(start, lines.size());
}

std::string ConversationView::name_submitted_message() const {
  // A message chosen again for editing keeps its id.
  if (edit_anchor_ && *edit_anchor_ < earlier_messages_.size()) return earlier_messages_[*edit_anchor_].id;
  return new_message_id();
}

void ConversationView::forget_earlier_message(size_t index) {
  if (index < earlier_messages_.size())
    earlier_messages_.erase(earlier_messages_.begin() + static_cast<ptrdiff_t>(index));
}

}  // namespace dovek_chat::app::drawing
