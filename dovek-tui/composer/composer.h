#pragma once

// The multi-line prompt editor: text, cursor, kill buffer, in-memory history with draft saving,
// image placeholders, undo, and the layout of the text into display lines. It draws nothing and
// performs no I/O; the interface's core feeds it keys and asks it for lines and the cursor.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dovek-tui/composer/attachment.h"
#include "dovek-tui/composer/edit_history.h"
#include "dovek-tui/custom_terminal/input.h"
#include "dovek-tui/text/wrap.h"

namespace dovek_tui::composer {

using attachment::LocalImageAttachment;
using edit_history::DraftSnapshot;
using edit_history::EditKind;
using text::ByteRange;

struct Submission {
  std::string text;
  std::vector<LocalImageAttachment> attachments;
  friend bool operator==(const Submission&, const Submission&) = default;
};

// The switch of a suggestion's request, wired by the chat to the request's cancellation: the
// input side holds no runtime.
struct SuggestionCancel {
  std::function<void()> cancel;
  std::function<bool()> is_cancelled;
};

struct PendingSuggestion {
  std::string session_id;
  std::string turn_id;
  uint64_t request_id = 0;
  std::optional<std::string> text;
  SuggestionCancel token;
};

namespace action {
struct Submit {
  Submission submission;
};
struct Handled {};
struct EndOfInput {};
struct Interrupt {};
}  // namespace action
using ComposerAction = std::variant<action::Submit, action::Handled, action::EndOfInput, action::Interrupt>;

// The composer holds no terminal control but line feed and tab: every text that enters it goes
// through dovek_text::editable_text, whoever gives it (a paste, the external editor, a recalled
// message or history entry), since the text is drawn with its controls left out while the cursor
// and the lines are measured on every character it holds, and the text goes on to the model.
class Composer {
 public:
  ComposerAction handle_key(const custom_terminal::input::Key& key);

  // Layout at a width; each records the width for vertical movement and Ctrl-U.
  std::vector<std::string_view> wrapped_lines(uint16_t width) const;
  uint16_t desired_height(uint16_t width) const;
  std::pair<uint16_t, uint16_t> cursor_display_pos(uint16_t width) const;
  // Logical line (newlines before the cursor) and display column in it, capped at 65,535.
  std::pair<uint16_t, uint16_t> cursor_row_col() const;

  void restore_submit(const Submission& submission);
  void set_pending_suggestion(PendingSuggestion pending);
  void apply_suggestion(std::string_view session_id, std::string_view turn_id, uint64_t request_id,
                        std::optional<std::string> suggestion);
  const std::optional<PendingSuggestion>& pending_suggestion() const { return pending_suggestion_; }
  // Dropping a pending suggestion cancels its request first.
  void take_suggestion() {
    cancel_suggestion();
    pending_suggestion_.reset();
  }

  // Editing primitives.
  void push_undo_snapshot(EditKind kind);
  void undo();
  void insert_str(std::string_view text);
  void insert_at_cursor(std::string_view text);
  void insert_char(char32_t c);
  void kill_range(size_t start, size_t end, bool forward, size_t new_cursor);
  void remove_attachment(size_t index);
  bool absorb_placeholders(size_t& start, size_t& end);
  void renumber_placeholders();
  void attach_image(std::string path, std::string mime_type);
  void replace_range(size_t start, size_t end, std::string_view text);
  void set_buffer(std::string text);
  void replace_buffer_undoable(std::string text);
  void clear() { set_buffer({}); }
  std::optional<std::string> clear_and_remember();
  bool discard_input();
  void clear_undo();
  // Ends a coalescing run and the kill chain, so the next edit is an undo step of its own.
  void end_coalescing() { end_edit(); }
  // Leaves history browsing where it stands, dropping the saved draft.
  void end_history_browsing() { end_browsing(); }

  void set_history(std::vector<std::string> history);
  void history_previous();
  void history_next();
  // Enter: the submission, or nothing when only white space was typed.
  std::optional<Submission> submit();

  const std::string& buffer() const { return buffer_; }
  size_t cursor() const { return cursor_; }
  // Moves the cursor (clamped, on a character boundary); ends coalescing and the kill chain.
  void set_cursor(size_t pos);
  const std::vector<std::string>& history() const { return history_; }
  std::optional<size_t> history_index() const { return history_index_; }
  const std::vector<LocalImageAttachment>& attachments() const { return attachments_; }
  const std::vector<ByteRange>& placeholders() const { return placeholders_; }
  const std::string& kill_buffer() const { return kill_buffer_; }
  size_t undo_depth() const { return undo_.size(); }

 private:
  const std::vector<ByteRange>& layout(uint16_t width) const;
  std::vector<ByteRange> compute_layout(uint16_t width) const;
  void delete_char(bool forward);
  void move_to(size_t pos);
  void move_vertical(bool up);
  void kill(size_t start, size_t end, bool forward) { kill_range(start, end, forward, start); }
  void shift_placeholders(size_t from, size_t by, bool right);
  void end_edit() {
    last_edit_kind_ = EditKind::None;
    kill_chain_ = false;
  }
  void cancel_suggestion() const;
  void changed() const {
    cancel_suggestion();
    layout_cache_.reset();
  }
  void end_browsing() {
    history_index_.reset();
    saved_draft_.clear();
    saved_attachments_.clear();
    saved_placeholders_.clear();
  }

  std::string buffer_;
  size_t cursor_ = 0;
  std::vector<std::string> history_;
  std::optional<size_t> history_index_;
  std::string saved_draft_;
  // The draft's images and their placeholders, which a recalled text does not hold.
  std::vector<LocalImageAttachment> saved_attachments_;
  std::vector<ByteRange> saved_placeholders_;
  std::vector<LocalImageAttachment> attachments_;
  std::vector<ByteRange> placeholders_;
  std::deque<DraftSnapshot> undo_;
  std::string kill_buffer_;
  bool kill_chain_ = false;
  EditKind last_edit_kind_ = EditKind::None;
  size_t last_edit_end_ = 0;
  std::optional<PendingSuggestion> pending_suggestion_;
  mutable std::optional<std::pair<std::vector<ByteRange>, uint16_t>> layout_cache_;
  mutable std::optional<uint16_t> laid_out_width_;
};

// Helpers shared with the popups: the logical line and word edges around a position.
size_t line_start(std::string_view s, size_t p);
size_t line_end(std::string_view s, size_t p);
size_t word_start_before(std::string_view s, size_t p);
size_t word_end_after(std::string_view s, size_t p);

}  // namespace dovek_tui::composer
