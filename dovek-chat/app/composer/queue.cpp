/*
 * Holds actions that wait for their turn and lays them out as styled rows for the screen. Actions
 * join the queue at either end and leave from the front, and the newest typed one can be pulled
 * out for editing. `queue_lines` gathers the labels, puts a header for the queue's state above
 * them and cuts each label to at most four rows. A caller's `QueueLinesCache` carries the wrapped
 * rows from one call to the next, which spares wrapping an item again while its text and the
 * layout stay the same.
 */
#include "dovek-chat/app/composer/queue.h"

#include "dovek-chat/app/overloaded.h"
#include "dovek-tui/custom_terminal/wrapping.h"
#include "dovek-tui/skill_mentions.h"
#include "dovek-tui/theme.h"

namespace dovek_chat::app::composer::queue {

namespace buf = dovek_tui::custom_terminal::buffer;

namespace {

// The model case returns a view into `o.text`, so the result is valid only while the outcome lives
// unchanged; the other cases return literals.
std::string_view picker_label(const PickerOutcome& o) {
  switch (o.kind) {
    case PickerKind::Fork:
      return "(fork session)";
    case PickerKind::Model:
      return o.text;
    case PickerKind::Rename:
      return "(rename session)";
    case PickerKind::Appearance:
      return "(theme selection)";
    case PickerKind::SyntaxTheme:
      return "• syntax theme selection";
    case PickerKind::StatusLine:
      return "(status line selection)";
    case PickerKind::BrowserSetting:
      return "(browser settings)";
    case PickerKind::Skill:
      return "(skill selection)";
    case PickerKind::Backtrack:
      return "(edit earlier message)";
    case PickerKind::McpAction:
      return "(mcp action)";
    case PickerKind::IntegrationsAction:
      return "(integration action)";
    case PickerKind::MemoryAction:
      switch (o.memory) {
        case MemoryAction::CopyPath:
          return "(copy memory path)";
        case MemoryAction::Edit:
          return "(edit memory)";
        case MemoryAction::Other:
          return "(memory action)";
      }
      return "(memory action)";
    case PickerKind::RemoteControl:
      return "(remote control)";
    case PickerKind::FastMode:
      return "(fast mode)";
  }
  return "";
}

struct Colours {
  buf::Rgb hint, item, marker, accent, arrow;
};
// The theme is read at each call, so these colours go stale when it changes; `queue_lines` fetches
// them once per layout and ties its cache to the theme.
Colours colours() {
  if (dovek_tui::theme::theme() == dovek_tui::theme::Theme::Light)
    return {{108, 108, 108}, {72, 72, 72}, {176, 176, 176}, {47, 127, 179}, {31, 35, 40}};
  return {{128, 128, 128}, {166, 166, 166}, {80, 80, 80}, {101, 173, 219}, {212, 212, 212}};
}

buf::Style item_style(buf::Rgb c) { return buf::Style{.fg = buf::Color{c}}; }

// One text line in the item colour with its skill mentions in the accent.
Line item_line(std::string_view text, const std::set<std::string, std::less<>>& skills, const Colours& c) {
  Line line;
  // `at` is the end of the text already emitted, which relies on mentions in ascending order
  // without overlap. A mention at bytes 4 to 6 of "try /x now" gives the spans "try ", "/x" and "
  // now".
  size_t at = 0;
  for (const auto& m :
       dovek_tui::app::render::skill_mention_tokens(text, skills, dovek_tui::slash::is_builtin_command_name)) {
    if (m.start > at) line.spans.push_back({std::string(text.substr(at, m.start - at)), item_style(c.item)});
    line.spans.push_back({std::string(text.substr(m.start, m.end - m.start)), item_style(c.accent)});
    at = m.end;
  }
  // Empty text still gets one empty span, so the line is never without a span.
  if (at < text.size() || line.spans.empty()) line.spans.push_back({std::string(text.substr(at)), item_style(c.item)});
  return line;
}

}  // namespace

// Labels of prompts, shell and slash actions are views into the action, so they must not be used
// after it is changed, moved or destroyed.
std::string_view label(const QueuedAction& action) {
  return std::visit(Overloaded{
                        [](const queued::Prompt& p) -> std::string_view { return p.submission.text; },
                        [](const queued::Shell& s) -> std::string_view { return s.command; },
                        [](const queued::Slash& s) -> std::string_view { return s.typed; },
                        [](const queued::PlanDecision& p) -> std::string_view {
                          return p.clear_context ? "(plan: clear context and implement)" : "(plan: implementing)";
                        },
                        [](const queued::Dialog& d) -> std::string_view { return picker_label(d.outcome); },
                        [](const queued::Voice&) -> std::string_view { return "(spoken request)"; },
                    },
                    action);
}

// These are the kinds `take_last_input` can turn back into composer text; it passes over plan
// decisions, dialog outcomes and spoken requests.
bool is_typed_input(const QueuedAction& action) {
  return std::holds_alternative<queued::Prompt>(action) || std::holds_alternative<queued::Shell>(action) ||
         std::holds_alternative<queued::Slash>(action);
}

QueuedAction::QueuedAction(queued::Prompt a) : QueuedActionVariant(std::move(a)) {}
QueuedAction::QueuedAction(queued::Shell a) : QueuedActionVariant(std::move(a)) {}
QueuedAction::QueuedAction(queued::Slash a) : QueuedActionVariant(std::move(a)) {}
QueuedAction::QueuedAction(queued::PlanDecision a) : QueuedActionVariant(std::move(a)) {}
QueuedAction::QueuedAction(queued::Dialog a) : QueuedActionVariant(std::move(a)) {}
QueuedAction::QueuedAction(queued::Voice a) : QueuedActionVariant(std::move(a)) {}
QueuedAction::QueuedAction(const QueuedAction&) = default;
QueuedAction::QueuedAction(QueuedAction&&) noexcept = default;
QueuedAction& QueuedAction::operator=(const QueuedAction&) = default;
QueuedAction& QueuedAction::operator=(QueuedAction&&) noexcept = default;
QueuedAction::~QueuedAction() = default;

void QueueController::push_back(QueuedAction action) { items_.push_back(std::move(action)); }
void QueueController::push_front(QueuedAction action) { items_.push_front(std::move(action)); }
void QueueController::clear() { items_.clear(); }

// The action is moved out before its slot is removed, and `paused` is left as it is even when the
// queue runs empty.
std::optional<QueuedAction> QueueController::pop_front() {
  if (items_.empty()) return std::nullopt;
  auto front = std::move(items_.front());
  items_.pop_front();
  return front;
}

// Searches from the newest action back; those that do not qualify stay queued in their order.
std::optional<Submission> QueueController::take_last_input(bool prompts_only) {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (prompts_only ? !std::holds_alternative<queued::Prompt>(*it) : !is_typed_input(*it)) continue;
    Submission out;
    // A prompt gives back its whole submission, the other two just their text. For a shell action
    // that is `typed`, not the `command` shown as its label.
    if (auto* p = std::get_if<queued::Prompt>(&*it)) out = p->submission;
    else if (auto* s = std::get_if<queued::Shell>(&*it)) out.text = s->typed;
    else out.text = std::get<queued::Slash>(*it).typed;
    // A reverse iterator's `base()` is one past its element, so the iterator is advanced first:
    // for the last of 3 items `it.base()` is the end and `std::next(it).base()` is index 2.
    items_.erase(std::next(it).base());
    // Taking the last item also lifts the pause, so that what is queued next does not start out
    // paused.
    if (items_.empty()) paused = false;
    return out;
  }
  return std::nullopt;
}

// The steering text comes first, unless it is marked to go back into the composer. The views point
// into the steering text and the queue's items, so neither may change while they are in use.
std::vector<std::string_view> queued_labels(const QueueView& view) {
  std::vector<std::string_view> out;
  if (view.steering && *view.steering && !(*view.steering)->restore_into_composer)
    out.push_back((*view.steering)->text);
  if (view.queue)
    for (const auto& a : view.queue->items()) out.push_back(label(a));
  return out;
}

namespace {

// The rows of one item: its text lines wrapped with the marker on the first, at most three rows
// and then "    …" when there are more. The text lines after the fourth row are not looked at.
std::vector<Line> item_rows(std::string_view item, uint16_t width, const std::set<std::string, std::less<>>& skills,
                            const Colours& c) {
  const Line marker({{"  ↳ ", item_style(c.marker)}});
  const Line plain = Line::raw("    ");
  std::vector<Line> wrapped;
  size_t start = 0;
  bool first = true;
  // Wrapping goes on until a fourth row exists, which tells three full rows from an overflow. The
  // equality lets in an empty item and the empty line after a final break: "a\n" has size 2 and
  // comes round again with `start` 2.
  while (start <= item.size() && wrapped.size() <= 3) {
    size_t nl = item.find('\n', start);
    auto piece = item.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // The split is at the line feed, so the carriage return of a CR LF break is cut here.
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    dovek_tui::custom_terminal::wrapping::WrapOptions opts;
    opts.width = width == 0 ? 1 : width;
    opts.initial_indent = first ? marker : plain;
    opts.subsequent_indent = plain;
    for (auto& l : dovek_tui::custom_terminal::wrapping::adaptive_wrap_line(item_line(piece, skills, c), opts))
      wrapped.push_back(std::move(l));
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (wrapped.size() > 3) {
    wrapped.resize(3);
    wrapped.push_back(Line({{"    …", item_style(c.item)}}));
  }
  return wrapped;
}

}  // namespace

std::vector<Line> queue_lines(const QueueView& view, uint16_t width, QueueLinesCache* cache) {
  std::vector<Line> out;
  auto items = queued_labels(view);
  // Returns before the cache is touched, so kept rows outlast an empty queue.
  if (items.empty()) return out;
  const auto c = colours();
  std::string header;
  // The pause is shown even while the indicator runs, because a paused queue waits for Enter and
  // not for the model.
  if (view.queue && view.queue->paused) {
    header = "• Paused follow-up inputs — Enter to resume";
  } else if (view.indicator_running) {
    if (view.tools_waiting == 0) header = "• Queued · waiting for model response";
    else if (view.tools_waiting == 1) header = "• Queued · waiting for 1 tool";
    else header = "• Queued · waiting for " + std::to_string(view.tools_waiting) + " tools";
  } else {
    header = "• Queued follow-up inputs";
  }
  out.push_back(Line({{header, item_style(c.hint)}}));
  // Static, so that `skills` can refer to a lasting empty set when the view brings none.
  static const std::set<std::string, std::less<>> kNoSkills;
  const auto& skills = view.skills ? *view.skills : kNoSkills;
  QueueLinesCache scratch;
  QueueLinesCache& kept = cache ? *cache : scratch;
  const bool light = dovek_tui::theme::theme() == dovek_tui::theme::Theme::Light;
  // Rows depend on the width, the theme's colours and the skill names as well as the text, so a
  // change in one of them discards every kept entry.
  if (kept.width_ != width || kept.light_ != light || kept.skills_ != skills) {
    kept.entries_.clear();
    kept.width_ = width;
    kept.light_ = light;
    kept.skills_ = skills;
  }
  // The entries follow the items in order. An item takes the rows of the next kept entry, or of
  // the one after it (one item left the queue before it), when its text is the same; any other
  // item is laid out anew. So a frame compares each item at most twice.
  std::vector<QueueLinesCache::Entry> entries;
  entries.reserve(items.size());
  size_t from = 0;
  for (auto item : items) {
    // With A, B, C kept and B, C queued, B misses A, matches at index 1 and sets `from` to 2,
    // where C matches at once. A miss leaves `from` in place, so a new item does not cost later
    // ones their kept rows.
    size_t found = from;
    if (found < kept.entries_.size() && kept.entries_[found].text != item) ++found;
    if (found < kept.entries_.size() && kept.entries_[found].text == item) {
      // The entry is moved out, and `from` then passes its slot, so the emptied entry is not
      // compared again.
      entries.push_back(std::move(kept.entries_[found]));
      from = found + 1;
    } else {
      entries.push_back({.text = std::string(item), .rows = item_rows(item, width, skills, c)});
    }
    // Copied, because the cache keeps its own rows for the next call.
    for (const auto& l : entries.back().rows) out.push_back(l);
  }
  kept.entries_ = std::move(entries);
  // The edit hint needs a typed action in the queue itself; steering text alone does not bring it
  // up, as `take_last_input` could not return it.
  bool editable = false;
  if (view.queue)
    for (const auto& a : view.queue->items()) editable = editable || is_typed_input(a);
  if (editable)
    out.push_back(Line({buf::Span{"    ", {}}, {"↑", item_style(c.arrow)}, {" edit last queued", item_style(c.hint)}}));
  return out;
}

}  // namespace dovek_chat::app::composer::queue
