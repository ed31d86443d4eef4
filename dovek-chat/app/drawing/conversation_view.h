#pragma once

// The conversation as the terminal shows it: the committed transcript kept in memory beside the
// scrollback, the full texts that stand in for shortened cells in the pager, the user messages
// with the lines they took (and the one chosen for editing), and the streaming tail of the
// running turn. The kept transcript is capped; what the cap drops goes with its references.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovek-chat/app/drawing/earlier_message.h"
#include "dovek-tui/tail.h"
#include "dovek-tui/transcript.h"
#include "dovek-tui/viewport.h"

namespace dovek_chat::app::drawing {

class ConversationView {
 public:
  static constexpr size_t kTranscriptCap = 50'000;
  static constexpr size_t kTranscriptKeep = 45'000;

  // Links of the answers to files under `workspace_root` are shown relative to it.
  explicit ConversationView(std::vector<EarlierMessage> earlier_messages,
                            const std::filesystem::path& workspace_root = {})
      : earlier_messages_(std::move(earlier_messages)) {
    if (!workspace_root.empty()) tail_.markdown().cwd = workspace_root.string();
  }

  // The committed lines and how they reach the terminal.
  dovek_tui::app::viewport::CommittedTranscript& transcript() { return transcript_; }
  const dovek_tui::app::viewport::CommittedTranscript& transcript() const { return transcript_; }
  // A burst's commits wait in memory for one insertion.
  void hold_commits() { transcript_.holding = true; }
  // Ends a burst: whether lines wait for their insertion.
  bool stop_holding() {
    transcript_.holding = false;
    return !transcript_.held.empty();
  }
  // The kept lines emptied, to be written again from a copy whose replacements and messages these
  // are; no message is chosen for editing.
  void start_over(dovek_tui::transcript::PagerReplacementStore replacements, std::vector<EarlierMessage> messages);
  // One block committed, a unit of the tail or a block of its own: recorded and the kept lines
  // capped; what is to be written above the viewport, if anything. A shortened cell, or one whose
  // whole result may come, gets the pager's entry covering its own lines.
  std::optional<dovek_tui::app::viewport::HistoryWrite> commit(dovek_tui::commit::TailUnit unit);
  // The held lines taken for their insertion.
  dovek_tui::app::viewport::HistoryWrite take_held() { return dovek_tui::app::viewport::take_held_lines(transcript_); }
  // The kept lines emptied for a screen wiped: nothing committed yet.
  void clear_transcript() {
    transcript_.lines.clear();
    transcript_.has_committed = false;
  }
  // While a full-screen view is shown commits only go to memory.
  void set_alt_screen_mode(bool on) { transcript_.alt_screen_mode = on; }
  // Past 50,000 committed lines the oldest go (down to 45,000, a tool-output block kept whole),
  // with the replacements and anchors that refer to them; the block just committed, `start` to
  // `end`, comes back moved to the kept lines.
  std::pair<size_t, size_t> cap_transcript_after_commit(size_t start, size_t end);
  // Lines of the conversation no longer held here; the sum saturates.
  uint64_t total_dropped() const { return total_dropped_; }
  void note_dropped(uint64_t lines) {
    total_dropped_ = total_dropped_ > UINT64_MAX - lines ? UINT64_MAX : total_dropped_ + lines;
  }

  dovek_tui::transcript::PagerReplacementStore& pager_replacements() { return pager_replacements_; }
  const dovek_tui::transcript::PagerReplacementStore& pager_replacements() const { return pager_replacements_; }
  void set_pager_replacements(dovek_tui::transcript::PagerReplacementStore store) {
    pager_replacements_ = std::move(store);
  }

  // The user messages of the conversation so far, offered for editing.
  const std::vector<EarlierMessage>& earlier_messages() const { return earlier_messages_; }
  // A user message committed from line `start` on: where its own lines begin, past the empty line
  // that parts its block from the one before, and no later than the last committed line.
  size_t message_start(size_t start) const;
  void add_earlier_message(EarlierMessage message) { earlier_messages_.push_back(std::move(message)); }
  void set_earlier_messages(std::vector<EarlierMessage> messages) { earlier_messages_ = std::move(messages); }
  void clear_earlier_messages() { earlier_messages_.clear(); }
  void forget_earlier_message(size_t index);
  // The earlier message chosen for editing.
  const std::optional<size_t>& edit_anchor() const { return edit_anchor_; }
  void set_edit_anchor(std::optional<size_t> anchor) { edit_anchor_ = anchor; }
  // The id of the message being submitted: the edited message's own, else a new one.
  std::string name_submitted_message() const;

  // The running turn's transcript not committed yet.
  dovek_tui::tail::TailAccumulator& tail() { return tail_; }
  const dovek_tui::tail::TailAccumulator& tail() const { return tail_; }

  // A tool call's whole result: it replaces the transcript view's text of the call's shortened
  // cell, or waits for the cell while the call is still in the streaming tail.
  void whole_tool_result(const std::string& call_id, std::string_view text);
  // The cell `entry` stands for was committed: a whole result that came before it is shown.
  void show_early_whole_result(const dovek_tui::transcript::PagerReplacement& entry);
  // The tail is empty: a whole result kept for a call of it has no cell to go to.
  void clear_early_whole_results() { early_whole_results_.clear(); }

 private:
  dovek_tui::app::viewport::CommittedTranscript transcript_;
  uint64_t total_dropped_ = 0;
  dovek_tui::transcript::PagerReplacementStore pager_replacements_;
  std::vector<EarlierMessage> earlier_messages_;
  std::optional<size_t> edit_anchor_;
  dovek_tui::tail::TailAccumulator tail_;
  // Whole results that came before their cell was committed, by call id.
  std::map<std::string, std::string, std::less<>> early_whole_results_;
};

}  // namespace dovek_chat::app::drawing
