/*
 * Edits a message draft held as UTF-8 text with image placeholders in it. Keys enter through
 * handle_key, which turns them into cursor moves, edits, history steps or an action for the
 * caller. The cursor and the placeholder ranges are byte offsets into the buffer, and each
 * attachment shares its index with its placeholder, in text order. An undoable edit takes its
 * snapshot before it touches the buffer, then moves the ranges behind it by the same number of
 * bytes. Layout wraps the same buffer for display and also determines which rows vertical moves
 * follow.
 */
#include "dovek-tui/composer/composer.h"

#include <algorithm>
#include <utility>

#include "dovek-tui/text/width.h"
#include "text/terminal.h"
#include "text/utf8.h"

namespace dovek_tui::composer {

namespace mods = custom_terminal::input::mods;
using custom_terminal::input::KeyCode;

namespace {

// Steps back one byte and then over continuation bytes, so it lands on the start of a character:
// from 3, behind one three-byte character, it gives 0.
size_t prev_pos(std::string_view s, size_t p) {
  if (p == 0) return 0;
  --p;
  while (p > 0 && dovek_text::is_continuation_byte(s[p])) --p;
  return p;
}

// Expects p on a character boundary, since decoding starts there.
size_t next_pos(std::string_view s, size_t p) {
  if (p >= s.size()) return s.size();
  return p + dovek_text::decode(s, p).len;
}

bool ws_at(std::string_view s, size_t p) { return dovek_text::is_white_space(dovek_text::decode(s, p).c); }

size_t width_of(std::string_view s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    auto d = dovek_text::decode(s, i);
    // The floor of zero keeps a negative width from wrapping the unsigned sum.
    w += static_cast<size_t>(std::max(0, text::char_width(d.c)));
    i += d.len;
  }
  return w;
}

// Clamps where a plain cast would wrap: 70000 gives 65535, not 4464.
uint16_t cap16(size_t v) { return static_cast<uint16_t>(std::min<size_t>(v, 65535)); }

// The first position in [start, end) at which the running width passes `col`, else `end`.
size_t position_at_column(std::string_view s, size_t start, size_t end, size_t col) {
  size_t w = 0;
  for (size_t i = start; i < end;) {
    auto d = dovek_text::decode(s, i);
    w += static_cast<size_t>(std::max(0, text::char_width(d.c)));
    // Stops before the character that would pass the column. With a one-column character followed
    // by a two-column one, column 2 gives the position between them. Zero-width marks are passed
    // along with their base character.
    if (w > col) return i;
    i += d.len;
  }
  return end;
}

// The last line that starts at or before the cursor, so a cursor on the border of two wrapped rows
// belongs to the later one. The lines must be in ascending order, and an empty list gives 0.
size_t line_index(const std::vector<ByteRange>& lines, size_t cursor) {
  size_t idx = 0;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].start <= cursor) idx = i;
    else break;
  return idx;
}

std::string image_label(size_t n) { return "[Image #" + std::to_string(n) + "]"; }

char32_t lower_ascii(char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; }

}  // namespace

// Searches only before p, so a cursor standing on a line break belongs to the line it ends: in
// "ab\ncd", 2 gives 0 and 4 gives 3.
size_t line_start(std::string_view s, size_t p) {
  p = std::min(p, s.size());
  auto at = s.substr(0, p).rfind('\n');
  return at == std::string_view::npos ? 0 : at + 1;
}

size_t line_end(std::string_view s, size_t p) {
  auto at = s.find('\n', std::min(p, s.size()));
  return at == std::string_view::npos ? s.size() : at;
}

// Skips white space first and then the word before it: in "foo bar  ", position 9 goes to 7 and
// then to 4.
size_t word_start_before(std::string_view s, size_t p) {
  p = std::min(p, s.size());
  while (p > 0 && ws_at(s, prev_pos(s, p))) p = prev_pos(s, p);
  while (p > 0 && !ws_at(s, prev_pos(s, p))) p = prev_pos(s, p);
  return p;
}

// Skips white space first, then the word: in "foo  bar", position 3 gives 8.
size_t word_end_after(std::string_view s, size_t p) {
  while (p < s.size() && ws_at(s, p)) p = next_pos(s, p);
  while (p < s.size() && !ws_at(s, p)) p = next_pos(s, p);
  return p;
}

// The order of the tests matters: a key with a modifier comes before the same key alone, or
// Alt-Backspace would end as a plain Backspace. Keys without a binding fall through and still
// count as handled.
ComposerAction Composer::handle_key(const custom_terminal::input::Key& key) {
  const uint8_t m = key.modifiers & (mods::kShift | mods::kCtrl | mods::kAlt);
  const bool ctrl = m & mods::kCtrl, alt = m & mods::kAlt, shift = m & mods::kShift;
  // Lowered only to match shortcuts; typed text is inserted from key.ch with its case kept.
  const char32_t ch = key.code == KeyCode::Char ? lower_ascii(key.ch) : 0;
  const bool is_char = key.code == KeyCode::Char;
  auto chr = [&](char32_t c) { return is_char && ch == c; };

  if (ctrl && (chr(U'7') || chr(U'_'))) {
    undo();
  } else if (ctrl && shift && chr(U'-')) {
    undo();
  } else if (ctrl && chr(U'y')) {
    if (!kill_buffer_.empty()) insert_str(std::string(kill_buffer_));
  } else if (key.code == KeyCode::Backspace && alt) {
    kill(word_start_before(buffer_, cursor_), cursor_, /*forward=*/false);
  } else if (key.code == KeyCode::Backspace) {
    // An image goes as a whole when the cursor is inside its placeholder or right behind it. For a
    // range of 0 to 11 that is positions 1 to 11; at 0 the character before it is deleted instead.
    for (size_t i = 0; i < placeholders_.size(); ++i)
      if (placeholders_[i].start < cursor_ && cursor_ <= placeholders_[i].end) {
        remove_attachment(i);
        return action::Handled{};
      }
    delete_char(/*forward=*/false);
  } else if ((key.code == KeyCode::Enter && (shift || alt)) || (ctrl && chr(U'j'))) {
    // Ctrl-J (a line feed typed alone) inserts a line break as Shift-Enter and Alt-Enter do.
    insert_str("\n");
  } else if (key.code == KeyCode::Enter) {
    if (auto s = submit()) return action::Submit{std::move(*s)};
  } else if (key.code == KeyCode::Left) {
    move_to(ctrl || alt ? word_start_before(buffer_, cursor_) : prev_pos(buffer_, cursor_));
  } else if (key.code == KeyCode::Right) {
    move_to(ctrl || alt ? word_end_after(buffer_, cursor_) : next_pos(buffer_, cursor_));
  } else if (key.code == KeyCode::Up || key.code == KeyCode::Down) {
    move_vertical(key.code == KeyCode::Up);
  } else if (key.code == KeyCode::Home || (ctrl && chr(U'a'))) {
    move_to(line_start(buffer_, cursor_));
  } else if (key.code == KeyCode::End || (ctrl && chr(U'e'))) {
    move_to(line_end(buffer_, cursor_));
  } else if (key.code == KeyCode::Delete && alt) {
    kill(cursor_, word_end_after(buffer_, cursor_), /*forward=*/true);
  } else if (key.code == KeyCode::Delete) {
    // The mirror of Backspace: the start of the range counts here and its end does not.
    for (size_t i = 0; i < placeholders_.size(); ++i)
      if (placeholders_[i].start <= cursor_ && cursor_ < placeholders_[i].end) {
        remove_attachment(i);
        return action::Handled{};
      }
    delete_char(/*forward=*/true);
  } else if (ctrl && chr(U'k')) {
    // On a line break the kill takes the break itself and joins the lines; elsewhere it stops in
    // front of it. In "ab\ncd", position 0 cuts "ab" and position 2 cuts the break.
    size_t end = cursor_ < buffer_.size() && buffer_[cursor_] == '\n' ? cursor_ + 1 : line_end(buffer_, cursor_);
    kill(cursor_, end, /*forward=*/true);
  } else if (ctrl && chr(U'w')) {
    kill(word_start_before(buffer_, cursor_), cursor_, /*forward=*/false);
  } else if (alt && chr(U'd')) {
    kill(cursor_, word_end_after(buffer_, cursor_), /*forward=*/true);
  } else if (ctrl && chr(U'u')) {
    size_t start = line_start(buffer_, cursor_);
    // Once a width is known, the kill reaches back to the start of the wrapped row, not of the
    // whole line.
    if (laid_out_width_) {
      auto lines = compute_layout(*laid_out_width_);
      start = lines[line_index(lines, cursor_)].start;
    }
    // Already at the start of a line, the kill takes the break before it. At the start of a
    // wrapped row there is no break to take, so the range stays empty.
    if (start == cursor_ && start > 0 && buffer_[start - 1] == '\n') --start;
    kill(start, cursor_, /*forward=*/false);
  } else if (alt && chr(U'b')) {
    move_to(word_start_before(buffer_, cursor_));
  } else if (alt && chr(U'f')) {
    move_to(word_end_after(buffer_, cursor_));
  } else if (ctrl && chr(U'c')) {
    return action::Interrupt{};
  } else if (ctrl && chr(U'd')) {
    // Ends the input only on an empty draft; with text in it the key does nothing.
    if (buffer_.empty()) return action::EndOfInput{};
  } else if (is_char && !ctrl && !alt) {
    insert_char(key.ch);
  }
  return action::Handled{};
}

// The position is limited to the text but not moved to a character boundary, so callers pass one;
// set_cursor rounds down first.
void Composer::move_to(size_t pos) {
  cursor_ = std::min(pos, buffer_.size());
  end_edit();
}

void Composer::set_cursor(size_t pos) {
  move_to(dovek_text::floor_char_boundary(buffer_, std::min(pos, buffer_.size())));
}

// Moves by lines until a layout has set a width, then by wrapped rows. Leaving the first or last
// row steps through the history instead.
void Composer::move_vertical(bool up) {
  end_edit();
  if (!laid_out_width_) {
    size_t row = static_cast<size_t>(std::count(buffer_.begin(), buffer_.begin() + cursor_, '\n'));
    size_t last = std::min<size_t>(static_cast<size_t>(std::count(buffer_.begin(), buffer_.end(), '\n')), 65534);
    if (up && row == 0) return history_previous();
    if (!up && row >= last) return history_next();
    size_t here = line_start(buffer_, cursor_);
    size_t col = width_of(std::string_view(buffer_).substr(here, cursor_ - here));
    size_t start, end;
    if (up) {
      // The break that ends the line above. The row is above zero here, so here is at least 1.
      end = here - 1;
      start = line_start(buffer_, end);
    } else {
      start = line_end(buffer_, cursor_) + 1;
      end = line_end(buffer_, start);
    }
    cursor_ = position_at_column(buffer_, start, end, col);
    return;
  }
  auto lines = compute_layout(*laid_out_width_);
  size_t idx = line_index(lines, cursor_);
  if (up && idx == 0) return history_previous();
  if (!up && idx + 1 >= lines.size()) return history_next();
  size_t col = width_of(std::string_view(buffer_).substr(lines[idx].start, cursor_ - lines[idx].start));
  const auto& t = lines[up ? idx - 1 : idx + 1];
  cursor_ = position_at_column(buffer_, t.start, t.end, col);
}

// Entries get the same cleaning as the buffer, so a recalled entry can be compared with the text
// it produced.
void Composer::set_history(std::vector<std::string> history) {
  for (auto& entry : history) entry = dovek_text::editable_text(entry);
  history_ = std::move(history);
}

void Composer::history_previous() {
  if (history_.empty()) return;
  // Starts at the newest entry, then goes one older each time and stops at 0.
  size_t target = !history_index_ ? history_.size() - 1 : (*history_index_ > 0 ? *history_index_ - 1 : 0);
  // The oldest entry is already shown unchanged, so no needless undo step is recorded.
  if (history_index_ == 0 && buffer_ == history_[0] && cursor_ == buffer_.size()) return;
  // Has to come before the moves below, which would leave the snapshot without the draft's images.
  push_undo_snapshot(EditKind::None);
  // A recalled text holds no placeholders: ranges of the draft would point into it. The draft's
  // images wait with it and come back when it does.
  if (!history_index_) {
    saved_draft_ = buffer_;
    saved_attachments_ = std::move(attachments_);
    saved_placeholders_ = std::move(placeholders_);
  }
  history_index_ = target;
  buffer_ = history_[target];
  cursor_ = buffer_.size();
  attachments_.clear();
  placeholders_.clear();
  changed();
}

void Composer::history_next() {
  if (!history_index_) return;
  push_undo_snapshot(EditKind::None);
  // With three entries, index 2 is the newest: the next step leaves the history and brings back
  // the saved draft with its images.
  if (*history_index_ + 1 < history_.size()) {
    ++*history_index_;
    buffer_ = history_[*history_index_];
    attachments_.clear();
    placeholders_.clear();
  } else {
    history_index_.reset();
    buffer_ = std::move(saved_draft_);
    saved_draft_.clear();
    attachments_ = std::exchange(saved_attachments_, {});
    placeholders_ = std::exchange(saved_placeholders_, {});
  }
  cursor_ = buffer_.size();
  changed();
}

// Empties the draft and its undo steps before checking whether there is anything to send, so a
// draft of white space alone is cleared too, although the result is none.
std::optional<Submission> Composer::submit() {
  std::string text = std::move(buffer_);
  auto atts = std::move(attachments_);
  auto phs = std::move(placeholders_);
  buffer_.clear();
  attachments_.clear();
  placeholders_.clear();
  cursor_ = 0;
  end_browsing();
  clear_undo();
  changed();
  std::string msg;
  if (!atts.empty()) {
    for (size_t i = 0; i < atts.size(); ++i) atts[i].label = image_label(i + 1);
    msg = text;
    // Goes from back to front, so the offsets of the placeholders still to be removed stay valid.
    for (size_t i = phs.size(); i-- > 0;) msg.erase(phs[i].start, phs[i].end - phs[i].start);
    // Removed placeholders can leave double spaces. Each pass halves the runs until none is left:
    // four spaces become two, then one. This covers the whole message, but only when images are
    // attached.
    while (msg.find("  ") != std::string::npos) {
      std::string out;
      for (size_t i = 0; i < msg.size();) {
        if (msg.compare(i, 2, "  ") == 0) {
          out += ' ';
          i += 2;
        } else {
          out += msg[i++];
        }
      }
      msg = std::move(out);
    }
    msg = std::string(dovek_text::trim_white_space(msg));
  } else {
    msg = text;
  }
  // Images alone are enough for a submission, even with an empty message.
  if (dovek_text::trim_white_space(msg).empty() && atts.empty()) return std::nullopt;
  // The history keeps the text with its image labels, not the stripped message, and skips a repeat
  // of the latest entry.
  if (!dovek_text::trim_white_space(text).empty() && (history_.empty() || history_.back() != text))
    history_.push_back(text);
  return Submission{.text = std::move(msg), .attachments = std::move(atts)};
}

// A submission does not hold the places of its images, so they go to the end in order: "hi" with
// one image becomes "hi [Image #1] ".
void Composer::restore_submit(const Submission& submission) {
  set_buffer(submission.text);
  for (const auto& a : submission.attachments) {
    if (!buffer_.empty() && !ws_at(buffer_, prev_pos(buffer_, buffer_.size()))) insert_str(" ");
    attach_image(a.path, a.mime_type);
  }
  // Otherwise undo would step back through the half-restored draft.
  clear_undo();
}

// The earlier request is cancelled before its token is overwritten and lost.
void Composer::set_pending_suggestion(PendingSuggestion pending) {
  cancel_suggestion();
  pending_suggestion_ = std::move(pending);
}

void Composer::apply_suggestion(std::string_view session_id, std::string_view turn_id, uint64_t request_id,
                                std::optional<std::string> suggestion) {
  auto& p = pending_suggestion_;
  // An answer counts only if session, turn and request all match the pending one and it was not
  // cancelled; a late answer is dropped.
  if (!p || p->session_id != session_id || p->turn_id != turn_id || p->request_id != request_id ||
      (p->token.is_cancelled && p->token.is_cancelled()))
    return;
  if (suggestion) p->text = std::move(suggestion);
  else take_suggestion();
}

void Composer::cancel_suggestion() const {
  if (pending_suggestion_ && pending_suggestion_->token.cancel) pending_suggestion_->token.cancel();
}

// ---- edit history and attachments ----

void Composer::push_undo_snapshot(EditKind kind) {
  // An edit of the same kind that starts where the last one ended joins its undo step. Typing "ab
  // cd" takes snapshots before a, the space and c, so it undoes in three steps. Kind None takes a
  // snapshot each time.
  if (kind != EditKind::None && kind == last_edit_kind_ && cursor_ == last_edit_end_) return;
  // At the limit the oldest step gives way to the new one.
  if (undo_.size() >= edit_history::kUndoLimit) undo_.pop_front();
  undo_.push_back(DraftSnapshot{.history_index = history_index_,
                                .buffer = buffer_,
                                .saved_draft = saved_draft_,
                                .attachments = attachments_,
                                .placeholders = placeholders_,
                                .cursor = cursor_,
                                .saved_attachments = saved_attachments_,
                                .saved_placeholders = saved_placeholders_});
  last_edit_kind_ = kind;
  last_edit_end_ = cursor_;
}

void Composer::undo() {
  end_edit();
  if (undo_.empty()) return;
  DraftSnapshot s = std::move(undo_.back());
  undo_.pop_back();
  history_index_ = s.history_index;
  buffer_ = std::move(s.buffer);
  saved_draft_ = std::move(s.saved_draft);
  attachments_ = std::move(s.attachments);
  placeholders_ = std::move(s.placeholders);
  cursor_ = s.cursor;
  saved_attachments_ = std::move(s.saved_attachments);
  saved_placeholders_ = std::move(s.saved_placeholders);
  changed();
}

// Moves the ranges that start at or behind from. When shifting left, from must be the old end of
// the removed text, so that no start can drop below zero.
void Composer::shift_placeholders(size_t from, size_t by, bool right) {
  for (auto& p : placeholders_)
    if (p.start >= from) {
      p.start = right ? p.start + by : p.start - by;
      p.end = right ? p.end + by : p.end - by;
    }
}

// Takes no snapshot, which is left to the callers. A cursor inside a placeholder first moves to
// its end, so the label is not split. Lengths come from the cleaned text, since cleaning may
// change the size.
void Composer::insert_at_cursor(std::string_view raw) {
  const std::string text = dovek_text::editable_text(raw);
  for (const auto& p : placeholders_)
    if (p.start < cursor_ && cursor_ < p.end) {
      cursor_ = p.end;
      break;
    }
  // Runs while the cursor is still at the insertion point; a placeholder starting exactly there
  // moves behind the new text.
  shift_placeholders(cursor_, text.size(), /*right=*/true);
  buffer_.insert(cursor_, text);
  cursor_ += text.size();
  changed();
}

void Composer::insert_str(std::string_view text) {
  if (text.empty()) return;
  kill_chain_ = false;
  push_undo_snapshot(EditKind::None);
  insert_at_cursor(text);
  end_edit();
}

void Composer::insert_char(char32_t c) {
  kill_chain_ = false;
  push_undo_snapshot(dovek_text::is_white_space(c) ? EditKind::TypingWhitespace : EditKind::TypingOther);
  std::string bytes;
  dovek_text::append_utf8(bytes, c);
  insert_at_cursor(bytes);
  // Recorded after the insertion, so that the next character typed here joins the same undo step.
  last_edit_end_ = cursor_;
}

void Composer::delete_char(bool forward) {
  size_t start, end;
  if (forward) {
    if (cursor_ >= buffer_.size()) return;
    start = cursor_;
    end = next_pos(buffer_, cursor_);
  } else {
    if (cursor_ == 0) return;
    start = prev_pos(buffer_, cursor_);
    end = cursor_;
  }
  kill_chain_ = false;
  push_undo_snapshot(forward ? EditKind::DeleteForward : EditKind::DeleteBackward);
  buffer_.erase(start, end - start);
  // Counts from the old end of the deleted character, because the ranges still hold offsets from
  // before the erase.
  shift_placeholders(end, end - start, /*right=*/false);
  cursor_ = start;
  changed();
  last_edit_end_ = cursor_;
}

// Widens the caller's range to cover each placeholder it overlaps and drops those with their
// attachments. A range of 10 to 20 over a placeholder of 5 to 16 becomes 5 to 20; merely touching
// is no overlap. On true the caller has to renumber the remaining labels.
bool Composer::absorb_placeholders(size_t& start, size_t& end) {
  std::vector<bool> marked(placeholders_.size(), false);
  bool any = false;
  for (size_t i = 0; i < placeholders_.size(); ++i) {
    const auto& p = placeholders_[i];
    if (p.start < end && start < p.end) {
      start = std::min(start, p.start);
      end = std::max(end, p.end);
      marked[i] = true;
      any = true;
    }
  }
  for (size_t i = placeholders_.size(); i-- > 0;)
    if (marked[i]) {
      placeholders_.erase(placeholders_.begin() + static_cast<ptrdiff_t>(i));
      attachments_.erase(attachments_.begin() + static_cast<ptrdiff_t>(i));
    }
  return any;
}

void Composer::kill_range(size_t start, size_t end, bool forward, size_t new_cursor) {
  if (start >= end) return end_edit();
  push_undo_snapshot(EditKind::None);
  bool overlaps = std::any_of(placeholders_.begin(), placeholders_.end(),
                              [&](const ByteRange& p) { return p.start < end && start < p.end; });
  // A cut that overlaps an image stays out of the kill buffer, as inserting it again would bring
  // back a label without its attachment.
  if (!overlaps) {
    std::string_view cut = std::string_view(buffer_).substr(start, end - start);
    // Consecutive kills collect in text order, forward ones at the end and backward ones at the
    // front. Two Ctrl-W at the end of "a b c" cut "c" and then "b ", which gives "b c".
    if (kill_chain_ && forward) kill_buffer_.append(cut);
    else if (kill_chain_) kill_buffer_.insert(0, cut);
    else kill_buffer_ = std::string(cut);
    kill_chain_ = true;
  } else {
    kill_chain_ = false;
  }
  bool removed = absorb_placeholders(start, end);
  buffer_.erase(start, end - start);
  shift_placeholders(end, end - start, /*right=*/false);
  cursor_ = std::min(start, new_cursor);
  if (removed) renumber_placeholders();
  changed();
}

void Composer::remove_attachment(size_t index) {
  if (index >= placeholders_.size()) return;
  kill_chain_ = false;
  push_undo_snapshot(EditKind::None);
  // A copy, since the entry is erased before its offsets are used.
  ByteRange p = placeholders_[index];
  placeholders_.erase(placeholders_.begin() + static_cast<ptrdiff_t>(index));
  attachments_.erase(attachments_.begin() + static_cast<ptrdiff_t>(index));
  buffer_.erase(p.start, p.end - p.start);
  cursor_ = p.start;
  shift_placeholders(p.end, p.end - p.start, /*right=*/false);
  renumber_placeholders();
  end_edit();
  changed();
}

// Makes the labels follow the order of the placeholders. It relies on each attachment's label
// being exactly the text at the start of its range, as that length is what gets replaced.
void Composer::renumber_placeholders() {
  for (size_t i = 0; i < attachments_.size(); ++i) {
    std::string label = image_label(i + 1);
    auto& a = attachments_[i];
    if (label == a.label) continue;
    auto& p = placeholders_[i];
    size_t old_len = a.label.size();
    size_t label_end = p.start + old_len;
    buffer_.replace(p.start, old_len, label);
    // A cursor behind the label keeps its place in the text.
    if (cursor_ >= label_end) cursor_ = cursor_ + label.size() - old_len;
    // A label can change its length: from #10 to #9 it loses one byte, so the range's end and all
    // later ranges move back by one.
    auto diff = static_cast<ptrdiff_t>(label.size()) - static_cast<ptrdiff_t>(old_len);
    p.end = static_cast<size_t>(static_cast<ptrdiff_t>(p.end) + diff);
    for (size_t j = i + 1; j < placeholders_.size(); ++j) {
      placeholders_[j].start = static_cast<size_t>(static_cast<ptrdiff_t>(placeholders_[j].start) + diff);
      placeholders_[j].end = static_cast<size_t>(static_cast<ptrdiff_t>(placeholders_[j].end) + diff);
    }
    a.label = std::move(label);
  }
}

void Composer::attach_image(std::string path, std::string mime_type) {
  push_undo_snapshot(EditKind::None);
  std::string label = image_label(attachments_.size() + 1);
  std::string inserted = label + " ";
  // Finds the place insert_at_cursor will choose, by the same rule. It must be worked out
  // beforehand, since the insertion moves the cursor.
  size_t p = cursor_;
  for (const auto& r : placeholders_)
    if (r.start < p && p < r.end) {
      p = r.end;
      break;
    }
  insert_at_cursor(inserted);
  // Counted after the insertion, when a placeholder that stood at p has already moved right and so
  // comes behind the new one. An image put before the first gets index 0, and renumbering makes it
  // #1.
  auto idx = static_cast<ptrdiff_t>(
      std::count_if(placeholders_.begin(), placeholders_.end(), [&](const ByteRange& r) { return r.start < p; }));
  attachments_.insert(attachments_.begin() + idx,
                      LocalImageAttachment{.path = std::move(path), .label = label, .mime_type = std::move(mime_type)});
  placeholders_.insert(placeholders_.begin() + idx, ByteRange{p, p + inserted.size()});
  renumber_placeholders();
  end_edit();
}

void Composer::replace_range(size_t start, size_t end, std::string_view raw) {
  const std::string text = dovek_text::editable_text(raw);
  if (start == end && text.empty()) return;
  kill_chain_ = false;
  push_undo_snapshot(EditKind::None);
  // May widen the range, so the replacement and the shifts below must use the updated bounds.
  bool removed = absorb_placeholders(start, end);
  buffer_.replace(start, end - start, text);
  // Closes the gap first and then makes room for the new text. If bytes 2 to 5 are replaced by one
  // byte, a placeholder at 8 goes to 5 and then to 6.
  shift_placeholders(end, end - start, /*right=*/false);
  shift_placeholders(start, text.size(), /*right=*/true);
  cursor_ = start + text.size();
  if (removed) renumber_placeholders();
  end_browsing();
  end_edit();
  changed();
}

// Replaces the draft without an undo step and drops the earlier ones; replace_buffer_undoable is
// the form that can be taken back.
void Composer::set_buffer(std::string text) {
  buffer_ = dovek_text::editable_text(text);
  cursor_ = buffer_.size();
  end_browsing();
  attachments_.clear();
  placeholders_.clear();
  clear_undo();
  changed();
}

void Composer::replace_buffer_undoable(std::string raw) {
  std::string text = dovek_text::editable_text(raw);
  // Equal text is a change only if images are attached, as those would be dropped.
  if (text == buffer_ && attachments_.empty()) return end_edit();
  push_undo_snapshot(EditKind::None);
  buffer_ = std::move(text);
  cursor_ = buffer_.size();
  end_browsing();
  attachments_.clear();
  placeholders_.clear();
  changed();
  end_edit();
}

// The cleared draft can be brought back by undo, and also from the history unless it is only white
// space. For blank text the result is none even though the draft was cleared.
std::optional<std::string> Composer::clear_and_remember() {
  if (buffer_.empty() && attachments_.empty()) {
    end_edit();
    return std::nullopt;
  }
  push_undo_snapshot(EditKind::None);
  std::string text = std::move(buffer_);
  buffer_.clear();
  cursor_ = 0;
  end_browsing();
  attachments_.clear();
  placeholders_.clear();
  end_edit();
  changed();
  if (dovek_text::trim_white_space(text).empty()) return std::nullopt;
  if (history_.empty() || history_.back() != text) history_.push_back(text);
  return text;
}

// Leaves no history entry, but undo can restore the text. The result tells whether there was text
// to discard.
bool Composer::discard_input() {
  if (buffer_.empty()) {
    end_edit();
    return false;
  }
  push_undo_snapshot(EditKind::None);
  buffer_.clear();
  cursor_ = 0;
  end_browsing();
  attachments_.clear();
  placeholders_.clear();
  end_edit();
  changed();
  return true;
}

void Composer::clear_undo() {
  undo_.clear();
  end_edit();
}

// ---- layout ----

std::vector<ByteRange> Composer::compute_layout(uint16_t width) const {
  text::WrapSettings s;
  // First fit fills rows greedily from the top, so typing at the end does not rewrap the rows
  // above.
  s.wrap_algorithm = text::WrapAlgorithm::FirstFit;
  s.word_splitter = text::WordSplitter::NoHyphenation;
  s.break_words = true;
  // A width of 0 is laid out as 1.
  auto lines = text::wrap_ranges(buffer_, std::max<size_t>(width, 1), s);
  // Takes the spaces that follow a row into its range, so a cursor among them is measured within
  // that row.
  for (auto& r : lines)
    while (r.end < buffer_.size() && buffer_[r.end] == ' ') ++r.end;
  return lines;
}

const std::vector<ByteRange>& Composer::layout(uint16_t width) const {
  // Remembering the width is what switches vertical moves and Ctrl-U to wrapped rows.
  laid_out_width_ = width;
  // The cache compares only the width, so a change of the text must drop it separately.
  if (!layout_cache_ || layout_cache_->second != width) layout_cache_.emplace(compute_layout(width), width);
  return layout_cache_->first;
}

// The views point into the buffer and last only until the next edit.
std::vector<std::string_view> Composer::wrapped_lines(uint16_t width) const {
  std::vector<std::string_view> out;
  for (const auto& r : layout(width)) out.push_back(std::string_view(buffer_).substr(r.start, r.end - r.start));
  return out;
}

uint16_t Composer::desired_height(uint16_t width) const { return cap16(layout(width).size()); }

// Gives the wrapped row first, then the column in terminal cells.
std::pair<uint16_t, uint16_t> Composer::cursor_display_pos(uint16_t width) const {
  const auto& lines = layout(width);
  size_t idx = line_index(lines, cursor_);
  size_t start = lines.empty() ? 0 : lines[idx].start;
  return {cap16(idx), cap16(width_of(std::string_view(buffer_).substr(start, cursor_ - start)))};
}

// Counts rows by line breaks alone, so it needs no width and does not change with wrapping.
std::pair<uint16_t, uint16_t> Composer::cursor_row_col() const {
  size_t row = static_cast<size_t>(std::count(buffer_.begin(), buffer_.begin() + cursor_, '\n'));
  size_t start = line_start(buffer_, cursor_);
  return {cap16(row), cap16(width_of(std::string_view(buffer_).substr(start, cursor_ - start)))};
}

}  // namespace dovek_tui::composer
