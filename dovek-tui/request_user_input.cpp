/*
 * Asks the user a series of multiple-choice questions, each with an optional note, and collects
 * the answers. Every question keeps its own selection, visited flag and note in vectors that share
 * one index, while the option list shows only the current question; load fills that list and
 * save_selection copies its selection back. Keys either edit this state or end in an outcome for
 * the host: submit, cancel or interrupt. The stored height must be recomputed whenever the
 * question, the width or the notes change, and render divides its rows by the same sums.
 */
#include "dovek-tui/request_user_input.h"

#include <algorithm>

#include "dovek-tui/display/single_line.h"
#include "dovek-tui/text/wrap.h"
#include "dovek-tui/theme.h"
#include "text/utf8.h"

namespace dovek_tui::request_user_input {

namespace {

namespace input = custom_terminal::input;
using custom_terminal::buffer::Span;
using custom_terminal::buffer::Style;
namespace modifier = custom_terminal::buffer::modifier;

// Caps at the largest 16-bit value, where a plain cast would wrap a huge height round to a small
// one.
uint16_t sat(size_t v) { return static_cast<uint16_t>(std::min<size_t>(v, 65535)); }

std::vector<Line> wrap_plain(std::string_view text, uint16_t width, const Style& style) {
  std::vector<Line> out;
  for (auto line : text::plain_lines(text, width))
    out.push_back(Line({Span{.text = std::string(line), .style = style}}));
  return out;
}

// Rounds up to whole seconds, so 1 ms still reads "1s" and "0s" appears only once the time is up.
// 59,001 ms becomes 60 seconds and reads "1m 00s"; negative time counts as zero.
std::string countdown(MonoClock::duration remaining) {
  const auto ms = std::max<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count(), 0);
  const long long secs = (ms + 999) / 1000;
  if (secs < 60) return std::to_string(secs) + "s";
  std::string s = std::to_string(secs % 60);
  if (s.size() < 2) s.insert(0, "0");
  return std::to_string(secs / 60) + "m " + s + "s";
}

}  // namespace

// The vectors take their size from input_, not from the moved-from parameter, so input_ has to be
// declared before them in the class.
RequestUserInputOverlay::RequestUserInputOverlay(dovek_tui::display::user_input::Questions input, uint16_t width,
                                                 MonoClock::time_point opened_at)
    : input_(std::move(input)),
      selections_(input_.questions.size(), 0),
      visited_(input_.questions.size(), false),
      notes_(input_.questions.size()),
      opened_at_(opened_at),
      width_(width) {
  options_.hint = kHint;
  options_.boxed = true;
  options_.numbered = true;
  load();
}

// Rebuilds the option list for the current question and restores its saved selection. "None of the
// above" is added last, so its row equals the number of real options; submit_step relies on that
// to tell it apart.
void RequestUserInputOverlay::load() {
  options_.items.clear();
  if (current_ < input_.questions.size()) {
    const auto& q = input_.questions[current_];
    for (const auto& o : q.options)
      options_.items.push_back(selection_view::SelectionItem{
          .label = o.label, .description = o.description, .header = {}, .current = false});
    if (q.is_other)
      options_.items.push_back(selection_view::SelectionItem{.label = "None of the above",
                                                             .description = "Optionally, add details in notes.",
                                                             .header = {},
                                                             .current = false});
    // An empty list is handled apart because size() - 1 would wrap round.
    const size_t last = options_.items.empty() ? 0 : options_.items.size() - 1;
    selections_[current_] = std::min(selections_[current_], last);
    options_.selected = selections_[current_];
  } else {
    options_.selected = 0;
  }
  recompute_height();
}

void RequestUserInputOverlay::save_selection() {
  if (current_ < selections_.size() && !options_.items.empty()) selections_[current_] = options_.selected;
}

// The selection is saved before current_ changes, or it would be stored under the new question.
// Leaving a question counts it as visited, hence as answered in the header, even if no key changed
// its selection.
void RequestUserInputOverlay::go_to(size_t question) {
  save_selection();
  if (current_ < visited_.size()) visited_[current_] = true;
  notes_mode_ = false;
  current_ = question;
  load();
}

void RequestUserInputOverlay::set_width(uint16_t width) {
  width_ = width;
  recompute_height();
}

// Due only while the user has not pressed a key: handle_key sets touched_ on every key, which
// stops the automatic answer from then on.
bool RequestUserInputOverlay::auto_resolve_due(MonoClock::time_point now) const {
  return !touched_ && input_.auto_resolution_ms &&
         now >= opened_at_ + std::chrono::milliseconds(*input_.auto_resolution_ms);
}

std::vector<Line> RequestUserInputOverlay::header_lines(MonoClock::time_point now) const {
  const Style dim{.add = modifier::kDim};
  const size_t count = input_.questions.size();
  const size_t answered = static_cast<size_t>(std::count(visited_.begin(), visited_.end(), true));
  const std::string header = current_ < count ? input_.questions[current_].header : "Question";
  std::vector<Line> out;
  out.push_back(
      Line({Span{.text = "\u2022 ", .style = dim},
            Span{.text = header + " (" + std::to_string(current_ + 1) + "/" + std::to_string(count) + ")",
                 .style = Style{.add = modifier::kBold}},
            Span{.text = "  " + std::to_string(answered) + "/" + std::to_string(count) + " answered", .style = dim}}));
  if (input_.auto_resolution_ms) {
    Line second;
    const auto window = std::chrono::milliseconds(*input_.auto_resolution_ms);
    const auto remaining = opened_at_ + window - now;
    if (!touched_ && remaining <= std::chrono::seconds(60))
      second.spans.push_back(Span{.text = "  auto-resolves in " + countdown(remaining), .style = dim});
    // The second line is added even when it is empty. The header thus keeps its height when the
    // countdown appears in the last 60 seconds, which matters because recompute_height measures it
    // at the opening time.
    out.push_back(std::move(second));
  }
  return out;
}

std::vector<Line> RequestUserInputOverlay::question_lines() const {
  if (current_ >= input_.questions.size()) return {};
  return wrap_plain(input_.questions[current_].question, width_, {});
}

std::vector<Line> RequestUserInputOverlay::notes_lines() const {
  const std::string& note = current_ < notes_.size() ? notes_[current_] : std::string();
  const Style style{.add = note.empty() ? modifier::kDim : modifier::kNone};
  // The two columns match the margins of the section in render, so width_ should equal the width
  // drawn into. The subtraction is done in int, and max keeps narrow widths at 1.
  auto lines = wrap_plain("notes: " + note, static_cast<uint16_t>(std::max(width_ - 2, 1)), style);
  if (lines.size() > 2) lines.resize(2);
  if (lines.empty()) lines.push_back(Line({Span{.text = "notes: ", .style = Style{.add = modifier::kDim}}}));
  return lines;
}

// Counts the blank top row, the header, the question, at least one option row and three more for
// the gap, the hint and the bottom margin. One header line, one question line and three options
// need 1 + 1 + 1 + 3 + 3 = 9 rows.
void RequestUserInputOverlay::recompute_height() {
  size_t h =
      header_lines(opened_at_).size() + 1 + question_lines().size() + std::max<size_t>(options_.items.size(), 1) + 3;
  if (notes_mode_) h += notes_lines().size();
  height_ = sat(h);
}

// Marks the current question visited, then moves to the first one not yet visited, which may lie
// before it: confirming the second of three questions first leads back to the first. Once none is
// left it builds the answers from all questions; with no questions at all it submits an empty set.
Outcome RequestUserInputOverlay::submit_step() {
  save_selection();
  if (current_ < visited_.size()) visited_[current_] = true;
  auto unvisited = std::find(visited_.begin(), visited_.end(), false);
  if (unvisited != visited_.end()) {
    notes_mode_ = false;
    current_ = static_cast<size_t>(unvisited - visited_.begin());
    load();
    return Continue{};
  }
  Submit out;
  for (size_t i = 0; i < input_.questions.size(); ++i) {
    const auto& q = input_.questions[i];
    dovek_protocol::v1::UserInputAnswer answer;
    if (visited_[i]) {
      // A selection below the option count is a real option; the row just past them is "None of
      // the above".
      if (selections_[i] < q.options.size()) answer.answers.push_back(q.options[selections_[i]].label);
      else if (q.is_other) answer.answers.push_back("None of the above");
    }
    const auto note = dovek_text::trim_white_space(notes_[i]);
    // The note follows the chosen label in the same answer, and its prefix keeps the two apart.
    if (!note.empty()) answer.answers.push_back("user_note: " + std::string(note));
    out.answers.answers[q.id] = std::move(answer);
  }
  return out;
}

// Uses the same limit in characters as the typing step in handle_key, so the two must change
// together. Outside the notes it is false.
bool RequestUserInputOverlay::note_full() const {
  return notes_mode_ && (current_ >= notes_.size() || selection_view::char_count(notes_[current_]) >= kMaxNoteChars);
}

Outcome RequestUserInputOverlay::handle_key(const input::Key& key) {
  touched_ = true;
  const bool ctrl = key.modifiers & input::mods::kCtrl;
  const bool alt = key.modifiers & input::mods::kAlt;
  const bool is_char = key.code == input::KeyCode::Char;
  // Folds ASCII capitals so that the Control shortcuts work with Shift or Caps Lock; typed notes
  // use the unfolded character.
  const char32_t lower = is_char && key.ch >= U'A' && key.ch <= U'Z' ? key.ch - U'A' + U'a' : key.ch;
  auto type = [&](char32_t c) {
    if (dovek_tui::display::is_control_char(c) || current_ >= notes_.size()) return;
    // The limit counts characters rather than bytes, so accented text gets as much room as ASCII.
    if (selection_view::char_count(notes_[current_]) >= kMaxNoteChars) return;
    dovek_text::append_utf8(notes_[current_], c);
  };
  if (key.code == input::KeyCode::Tab || key.code == input::KeyCode::BackTab) {
    notes_mode_ = !notes_mode_;
    recompute_height();
    return Continue{};
  }
  // Handles every character held with Control here, so that none of them can reach the note or
  // pick an option further down.
  if (is_char && ctrl) {
    if (lower == U'c') return Interrupt{};
    // At either end the target is clamped to the current question, which go_to then simply reloads
    // and marks as visited.
    if (lower == U'n' && !input_.questions.empty()) go_to(std::min(current_ + 1, input_.questions.size() - 1));
    if (lower == U'p' && !input_.questions.empty()) go_to(current_ > 0 ? current_ - 1 : 0);
    return Continue{};
  }
  switch (key.code) {
    case input::KeyCode::Esc:
      if (ctrl) return Continue{};  // only a plain Esc cancels or leaves the notes
      if (!notes_mode_) return Cancel{};
      notes_mode_ = false;
      recompute_height();
      return Continue{};
    case input::KeyCode::Enter:
      // Enter submits from the notes as well, so a note holds no line breaks.
      return submit_step();
    case input::KeyCode::Up:
      if (!notes_mode_ && options_.selected > 0) {
        --options_.selected;
        save_selection();
      }
      return Continue{};
    case input::KeyCode::Down:
      if (!notes_mode_ && options_.selected + 1 < options_.items.size()) {
        ++options_.selected;
        save_selection();
      }
      return Continue{};
    case input::KeyCode::Backspace:
      if (notes_mode_ && current_ < notes_.size()) {
        auto& note = notes_[current_];
        // Cuts back to the start of the last character, not just by one byte: "aé" has 3 bytes,
        // byte 2 lies inside the "é", and the note shrinks to "a".
        if (!note.empty()) note.resize(dovek_text::floor_char_boundary(note, note.size() - 1));
        recompute_height();
      }
      return Continue{};
    default:
      break;
  }
  if (!is_char || alt) return Continue{};
  if (notes_mode_) {
    type(key.ch);
    recompute_height();
    return Continue{};
  }
  // These letters move the selection, so a note that begins with one of them has to be opened with
  // Tab first.
  if (key.ch == U'k' || key.ch == U'j') {
    if (key.ch == U'k' && options_.selected > 0) --options_.selected;
    if (key.ch == U'j' && options_.selected + 1 < options_.items.size()) ++options_.selected;
    save_selection();
    return Continue{};
  }
  // Unlike an arrow key, a digit selects and confirms in one step. With three options '2' picks
  // row 1 and moves on, while '7' fails the test and is typed into the note below.
  if (key.ch >= U'1' && key.ch <= U'9' && static_cast<size_t>(key.ch - U'1') < options_.items.size()) {
    options_.selected = key.ch - U'1';
    save_selection();
    return submit_step();
  }
  // Any other character opens the notes and becomes their next text, so the mode is switched
  // before the height is measured.
  notes_mode_ = true;
  type(key.ch);
  recompute_height();
  return Continue{};
}

void RequestUserInputOverlay::render(const Rect& area, Buffer& buffer, MonoClock::time_point now) const {
  if (area.empty()) return;
  const auto& pal = theme::palette();
  buffer.set_style(area, Style{.fg = pal.text, .bg = pal.user_shade});
  auto y = static_cast<uint16_t>(area.y + 1);
  std::vector<Line> top = header_lines(now);
  for (auto& l : question_lines()) top.push_back(std::move(l));
  // Header and question lines are drawn first and take what rows there are; in a short area the
  // options are the part that is cut.
  for (const auto& line : top) {
    if (y >= area.bottom()) return;
    buffer.set_line(area.x, y++, line, area.width);
  }
  if (y >= area.bottom()) return;
  const auto remaining = static_cast<uint16_t>(area.bottom() - y);
  const std::vector<Line> notes = notes_mode_ ? notes_lines() : std::vector<Line>{};
  const size_t options_height = std::max<size_t>(options_.items.size(), 1) + 3 + notes.size();
  uint16_t section_h = 1;
  if (remaining > 1) {
    ++y;
    // One row goes to the gap above the section and one to the margin below it. Both values
    // compared are at least 2, so the result cannot go below zero.
    section_h = static_cast<uint16_t>(std::min<size_t>(remaining, options_height) - 2);
  }
  if (section_h == 0) return;
  const Rect section{.x = static_cast<uint16_t>(area.x + (area.width > 1 ? 1 : 0)),
                     .y = y,
                     .width = static_cast<uint16_t>(std::max(area.width - 2, 1)),
                     .height = section_h};
  // The list and its hint above the notes; the notes give way first.
  const auto notes_rows = static_cast<uint16_t>(std::min<size_t>(notes.size(), section_h > 1 ? section_h - 1 : 0));
  // Works on a copy because this method is const: the list is drawn without its box here, while
  // options_ keeps its own setting.
  selection_view::SelectionView list = options_;
  list.boxed = false;
  list.render(Rect{.x = section.x,
                   .y = section.y,
                   .width = section.width,
                   .height = static_cast<uint16_t>(section_h - notes_rows)},
              buffer);
  // Notes fill the bottom rows of the section. With 2 rows and 2 note lines, only the first note
  // line is drawn, under one row of the list.
  for (uint16_t i = 0; i < notes_rows; ++i)
    buffer.set_line(section.x, static_cast<uint16_t>(section.y + section_h - notes_rows + i), notes[i], section.width);
}

}  // namespace dovek_tui::request_user_input
