#include "dovek-tui/tail.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/completed_tool.h"
#include "dovek-tui/display/receipts.h"
#include "dovek-tui/display/tool_calls.h"
#include "dovek-tui/markdown_table.h"
#include "dovek-tui/stage/text.h"
#include "dovek-tui/theme.h"
#include "dovek-tui/tool_cell/cell.h"
#include "text/ascii.h"
#include "text/terminal.h"
#include "text/utf8.h"

namespace dovek_tui::tail {

namespace {

namespace modifier = custom_terminal::buffer::modifier;
namespace v1 = dovek_protocol::v1;
using custom_terminal::buffer::Span;
using custom_terminal::buffer::Style;

// The note that ends a tool output the daemon cut short.
constexpr std::string_view kTruncatedNote =
    "(\u2026 the rest of this output shows in the transcript, Ctrl+T, once the turn ends)";

void saturating_add(size_t& n, size_t by) { n = n > std::numeric_limits<size_t>::max() - by ? SIZE_MAX : n + by; }

// Model text as the transcript shows it: terminal controls removed whole, so that they take no
// columns and their payloads never show.
std::string shown_text(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F || u == 0xC2) return dovek_text::strip_terminal_controls(s);
  }
  return std::string(s);
}

size_t count_line_feeds(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// The line splitter of head-and-tail mode.
void split_lines(OutputTail& out, std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.current.push(text.substr(pos));
      out.partial = true;
      return;
    }
    std::string_view piece = text.substr(pos, nl - pos);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    out.current.push(piece);
    saturating_add(out.line_count, 1);
    out.partial = false;
    push_completed_line(out);
    pos = nl + 1;
  }
}

}  // namespace

void push_completed_line(OutputTail& out) {
  std::string line = tool_output::join_head_and_tail(out.current);
  out.current = {};
  if (out.head.size() < kHeadLines) {
    out.head.push_back(std::move(line));
    return;
  }
  if (out.tail.size() >= kHeadLines + out.hidden_suffix) out.tail.pop_front();
  out.tail.push_back(std::move(line));
}

void append_capped(OutputTail& out, std::string_view text) {
  if (out.capped) return split_lines(out, text);
  if (out.raw.size() + text.size() <= kOutputCapBytes) {
    if (text.empty()) return;
    out.raw.append(text);
    saturating_add(out.line_count, count_line_feeds(text));
    out.partial = text.back() != '\n';
    return;
  }
  out.capped = true;
  out.partial = false;
  out.line_count = 0;
  std::string stored = std::move(out.raw);
  out.raw.clear();
  split_lines(out, stored);
  split_lines(out, text);
}

std::vector<std::string> OutputTail::lines() const {
  std::vector<std::string> all;
  if (!capped) {
    size_t pos = 0;
    std::string_view text = raw;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string_view l = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      if (l.ends_with('\r')) l.remove_suffix(1);
      all.emplace_back(l);
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  } else {
    all.insert(all.end(), head.begin(), head.end());
    all.insert(all.end(), tail.begin(), tail.end());
    if (partial) all.push_back(tool_output::join_head_and_tail(current));
  }
  if (all.size() <= hidden_suffix) return {};
  all.resize(all.size() - hidden_suffix);
  if (!capped) return all;
  size_t visible = line_count;
  if (partial) saturating_add(visible, 1);
  visible = visible > hidden_suffix ? visible - hidden_suffix : 0;
  if (all.size() >= visible) return all;
  const size_t first = std::min(all.size(), kHeadLines);
  std::vector<std::string> out(all.begin(), all.begin() + static_cast<ptrdiff_t>(first));
  out.push_back("\u2026 +" + std::to_string(visible - all.size()) + " lines");
  out.insert(out.end(), all.begin() + static_cast<ptrdiff_t>(first), all.end());
  return out;
}

BlockKind TailAccumulator::block_kind() {
  if (block_started_) return BlockKind::Continuation;
  block_started_ = true;
  if (run_ && *run_ == RunOutcome::AllSucceeded && run_ok_) {
    run_ok_ = false;
    return BlockKind::AssistantAfterTools;
  }
  return BlockKind::Assistant;
}

void TailAccumulator::start_block(bool reset_markdown) {
  bullet_pending_ = true;
  block_started_ = false;
  if (reset_markdown) {
    markdown_.list_indents.clear();
    markdown_.in_code_fence = false;
  }
}

void TailAccumulator::drain_table(std::vector<Item>& out) {
  for (auto& row : table_rows_) out.push_back(Item{.text = std::move(row), .verbatim = table_confirmed_});
  table_rows_.clear();
  table_confirmed_ = false;
}

void TailAccumulator::table_step(std::string line, std::vector<Item>& out) {
  line = shown_text(line);
  const bool bar = line.find('|') != std::string::npos;
  if (!table_rows_.empty()) {
    if (table_confirmed_) {
      if (bar) {
        table_rows_.push_back(std::move(line));
        return;
      }
      drain_table(out);
    } else {
      std::string joined;
      for (const auto& r : table_rows_) joined += r + "\n";
      joined += line;
      if (markdown_table::parse_table(joined)) {
        table_rows_.push_back(std::move(line));
        table_confirmed_ = true;
        return;
      }
      drain_table(out);
    }
  }
  if (bar) {
    table_rows_.push_back(std::move(line));
    return;
  }
  out.push_back(Item{.text = std::move(line)});
}

void TailAccumulator::render_item(const Item& item, bool bullet_rule, std::vector<Line>& out) {
  Line line;
  if (item.verbatim) {
    line = Line({Span{.text = item.text, .style = {}}});
    markdown_.list_indents.clear();
  } else {
    line = markdown::render_assistant_line(item.text, markdown_);
  }
  if (bullet_rule) {
    line.spans.insert(line.spans.begin(),
                      Span{.text = bullet_pending_ ? "\u2022 " : "  ", .style = Style{.add = modifier::kDim}});
    bullet_pending_ = false;
  }
  out.push_back(std::move(line));
}

std::vector<TailUnit> TailAccumulator::push_assistant_text(std::string_view text) {
  text_pending_ = true;
  // Only the new text can end a line: what was pending holds no line feed.
  size_t from = pending_text_.size();
  pending_text_.append(text);
  std::vector<Line> lines;
  size_t taken = 0;
  for (size_t nl; (nl = pending_text_.find('\n', std::max(taken, from))) != std::string::npos; taken = nl + 1) {
    std::string line = pending_text_.substr(taken, nl - taken);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.empty() && bullet_pending_) continue;  // a reply never starts with a blank line
    std::vector<Item> items;
    table_step(std::move(line), items);
    for (const auto& item : items) render_item(item, /*bullet_rule=*/true, lines);
  }
  if (taken > 0) restart_live();
  pending_text_.erase(0, taken);
  std::vector<TailUnit> units;
  if (!lines.empty()) units.push_back(TailUnit{.kind = block_kind(), .lines = std::move(lines)});
  if (pending_text_.empty() && table_rows_.empty()) text_pending_ = false;
  return units;
}

std::vector<TailUnit> TailAccumulator::flush_assistant_text() {
  std::vector<Item> items;
  if (!pending_text_.empty()) {
    restart_live();
    table_step(std::exchange(pending_text_, {}), items);
  }
  drain_table(items);
  const bool bullet_rule = text_pending_;
  std::vector<TailUnit> units;
  if (!items.empty()) {
    std::vector<Line> lines;
    for (const auto& item : items) render_item(item, bullet_rule, lines);
    units.push_back(TailUnit{.kind = text_pending_ ? block_kind() : BlockKind::Assistant, .lines = std::move(lines)});
  }
  text_pending_ = false;
  return units;
}

std::vector<TailUnit> TailAccumulator::push_notice(std::string_view text) {
  auto units = flush_assistant_text();
  start_block(/*reset_markdown=*/true);
  for (auto& u : push_assistant_text(text)) units.push_back(std::move(u));
  for (auto& u : flush_assistant_text()) units.push_back(std::move(u));
  start_block(/*reset_markdown=*/true);
  return units;
}

void TailAccumulator::tool_call_ended(bool success) {
  if (!run_) {
    run_ = RunOutcome::None;
    run_ok_ = false;
  }
  if (success) {
    if (*run_ == RunOutcome::None) run_ = RunOutcome::AllSucceeded;
    if (*run_ != RunOutcome::Failed) run_ok_ = true;
  } else {
    run_ = RunOutcome::Failed;
    run_ok_ = false;
  }
}

std::string_view fill_label(v1::CredentialFillStatus status) {
  switch (status) {
    case v1::CredentialFillStatus::Filled:
      return "Login filled; form not submitted";
    case v1::CredentialFillStatus::Failed:
      return "Login saved, but filling failed";
    case v1::CredentialFillStatus::Cancelled:
      return "Login fill cancelled; check the browser";
    default:
      return "Login fill outcome not yet confirmed";
  }
}

std::optional<std::string> assistant_text(const v1::TurnEvent& event) {
  if (const auto* text = event.assistant_text()) return text->text;
  if (const auto* canvas = event.canvas_reference())
    return dovek_tui::display::receipts::canvas_summary(canvas->title, canvas->path);
  return std::nullopt;
}

std::vector<TailUnit> TailAccumulator::feed(const v1::TurnEvent& event) {
  std::vector<TailUnit> units;
  if (const auto* delta = event.assistant_text()) {
    flush_explored(units);
    for (auto& u : push_assistant_text(delta->text)) units.push_back(std::move(u));
  } else if (auto text = assistant_text(event)) {
    // A receipt is an entry of its own: it never continues a line the model left open.
    flush_explored(units);
    for (auto& u : push_notice(*text)) units.push_back(std::move(u));
  } else if (const auto* fill = event.browser_credential_fill()) {
    flush_explored(units);
    for (auto& u : push_notice(std::string(fill_label(fill->status)) + " \u00b7 " + fill->origin))
      units.push_back(std::move(u));
  } else if (const auto* start = event.tool_call_start()) {
    tool_started(*start, units);
  } else if (const auto* chunk = event.tool_call_chunk()) {
    tool_chunk(*chunk);
  } else if (const auto* end = event.tool_call_end()) {
    tool_end(*end, units);
  }
  return units;
}

void TailAccumulator::tool_started(const v1::ToolCallStart& start, std::vector<TailUnit>& units) {
  if (!run_) {
    run_ = RunOutcome::None;
    run_ok_ = false;
  }
  for (auto& u : flush_assistant_text()) units.push_back(std::move(u));
  start_block(/*reset_markdown=*/false);
  auto arguments = tool_output::tool_arguments(start.arguments_json);
  const auto call = dovek_tui::display::tool_calls::effective_tool_call(start.name, arguments);
  if (!tool_cell::is_read_shape(call.name)) flush_explored(units);
  // 2 the browser, 3 the computer; anything else draws as a native call.
  const bool acts = start.surface == v1::ToolSurface::Browser || start.surface == v1::ToolSurface::Computer;
  const uint8_t surface = acts ? static_cast<uint8_t>(start.surface) : uint8_t{1};
  open_tools_.push_back(
      OpenTool{.call_id = start.call_id, .name = start.name, .arguments = std::move(arguments), .surface = surface});
}

void TailAccumulator::tool_chunk(const v1::ToolCallChunk& chunk) {
  auto it = std::find_if(open_tools_.begin(), open_tools_.end(),
                         [&](const OpenTool& t) { return t.call_id == chunk.call_id && !t.ended; });
  if (it == open_tools_.end()) return;
  std::string_view rest = chunk.line;
  for (size_t pos = 0; pos <= rest.size();) {
    size_t nl = rest.find('\n', pos);
    if (nl == std::string_view::npos) nl = rest.size();
    std::string_view piece = rest.substr(pos, nl - pos);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    std::string line = stage::replace_control_chars(piece);
    line = std::string(dovek_text::first_chars(line, 512));
    if (it->progress.size() >= 2) it->progress.pop_front();
    it->progress.push_back(std::move(line));
    if (nl == rest.size()) break;
    pos = nl + 1;
  }
}

OutputTail ended_output(const v1::ToolCallEnd& end) {
  OutputTail output;
  if (end.truncated) {
    append_capped(output, end.content + "\n" + std::string(kTruncatedNote));
  } else {
    output.hidden_suffix = static_cast<uint8_t>(std::min<uint32_t>(end.ui_hidden_suffix_lines, 2));
    append_capped(output, end.content);
  }
  if (output.capped && output.partial) {
    push_completed_line(output);
    saturating_add(output.line_count, 1);
    output.partial = false;
  }
  return output;
}

void TailAccumulator::tool_end(const v1::ToolCallEnd& end, std::vector<TailUnit>& units) {
  auto it =
      std::find_if(open_tools_.begin(), open_tools_.end(), [&](const OpenTool& t) { return t.call_id == end.call_id; });
  if (it == open_tools_.end() || it->ended) return;
  if (run_) {
    if (end.success) {
      if (*run_ == RunOutcome::None) run_ = RunOutcome::AllSucceeded;
      run_ok_ = true;
    } else {
      run_ = RunOutcome::Failed;
      run_ok_ = false;
    }
  }
  const OutputTail output = ended_output(end);
  auto cell = completed_tool::summary_lines(it->surface, it->name, it->arguments, output,
                                            end.shell_command ? &*end.shell_command : nullptr, end.success);
  it->ended = true;
  it->success = end.success;
  it->truncated = end.truncated;
  it->lines = std::move(cell.lines);
  it->pager_lines = std::move(cell.pager_lines);
  if (std::any_of(open_tools_.begin(), open_tools_.end(), [](const OpenTool& t) { return !t.ended; })) return;
  emit_finished_tools(units);
}

void TailAccumulator::emit_finished_tools(std::vector<TailUnit>& units) {
  auto tools = std::move(open_tools_);
  open_tools_.clear();
  for (auto& t : tools) {
    if (!t.ended) continue;
    const auto call = dovek_tui::display::tool_calls::effective_tool_call(t.name, t.arguments);
    if (t.success && (call.name == "update_plan" || call.name == "propose_plan")) continue;
    if (t.success) {
      if (auto summary = tool_cell::read_shape_summary(call.name, *call.arguments)) {
        explored_.push_back(std::move(*summary));
        continue;
      }
    }
    flush_explored(units);
    TailUnit unit{.kind = BlockKind::ToolCell, .lines = std::move(t.lines), .pager_lines = std::move(t.pager_lines)};
    // A result that reached the interface shortened is drawn again once its whole text is read.
    if (t.truncated)
      unit.whole_result =
          dovek_formats::json::Value(dovek_formats::json::Object{{"call_id", t.call_id},
                                                                 {"surface", static_cast<unsigned>(t.surface)},
                                                                 {"name", t.name},
                                                                 {"arguments", t.arguments},
                                                                 {"success", t.success}});
    units.push_back(std::move(unit));
  }
}

void TailAccumulator::flush_explored(std::vector<TailUnit>& units) {
  if (explored_.empty()) return;
  TailUnit unit{.kind = BlockKind::ToolCell};
  unit.lines.push_back(
      Line({tool_cell::status_glyph(true), Span{.text = "Explored", .style = tool_cell::accent_bold()}}));
  for (const auto& summary : explored_) unit.lines.push_back(tool_cell::explored_child_line(summary));
  explored_.clear();
  units.push_back(std::move(unit));
}

std::vector<TailUnit> TailAccumulator::finish() {
  std::vector<TailUnit> units;
  emit_finished_tools(units);
  flush_explored(units);
  for (auto& u : flush_assistant_text()) units.push_back(std::move(u));
  block_started_ = false;
  bullet_pending_ = true;
  markdown_.list_indents.clear();
  markdown_.in_code_fence = false;
  run_.reset();
  open_tools_.clear();
  return units;
}

std::optional<Line> TailAccumulator::partial_line() const {
  // A control sequence still arriving is left out until it is complete, as the finished line
  // leaves it out.
  if (!pending_text_.empty()) {
    const std::string_view pending = pending_text_;
    return markdown::render_partial_line(shown_text(pending.substr(0, dovek_text::unterminated_control_start(pending))),
                                         markdown_);
  }
  if (!table_rows_.empty()) return markdown::render_partial_line(table_rows_.back(), markdown_);
  return std::nullopt;
}

std::string TailAccumulator::shown_piece(std::string_view piece) const {
  // The shown text of a line with a character between U+00A0 and U+00BF is written anew, which
  // gives a character still arriving as U+FFFD.
  return live_reencoded_ ? dovek_text::strip_terminal_controls(piece) : std::string(piece);
}

void TailAccumulator::restart_live() const {
  live_reencoded_ = false;
  live_invalid_ = false;
  live_rows_.reset();
  live_checked_ = 0;
  live_end_ = 0;
  live_plain_ = true;
  live_marked_ = false;
  live_cut_ = 0;
  live_cut_after_ = '\0';
  live_flat_.clear();
  live_pieces_.clear();
  live_style_ = {};
  live_skip_ = 0;
  live_open_ = 0;
  live_seen_ = 0;
  live_closer_at_ = {};
  live_reopen_.reset();
  live_destination_at_ = std::string_view::npos;
  live_rule_seen_ = 0;
  live_rule_marks_ = 0;
  live_rule_only_ = true;
  live_heading_ = false;
  live_code_ = false;
  live_html_ = Html::None;
  live_tag_state_ = 0;
  live_tag_seen_ = 0;
  live_run_ = 0;
  live_run_from_ = 0;
  live_run_blanks_ = 0;
  live_blanks_to_ = 0;
  live_markers_to_ = 0;
}

void TailAccumulator::closing_run_step(char c, size_t at) const {
  if (c == ' ' || c == '\t') {
    if (live_run_ == 0) {
      live_run_ = 1;
      live_run_from_ = at;
    } else if (live_run_ == 2) {
      live_run_ = 3;
      live_run_blanks_ = at;
    }
  } else if (c == '#') {
    if (live_run_ == 1) {
      live_run_ = 2;
    } else if (live_run_ == 3) {
      // Only the last run of "#" closes the heading: the one before stays, and blanks start the run.
      live_run_ = 2;
      live_run_from_ = live_run_blanks_;
    }
  } else {
    live_run_ = 0;
  }
}

bool TailAccumulator::closing_run() const { return live_heading_ && live_run_ >= 2; }

void TailAccumulator::reopen_live() const {
  const LiveReopen& from = *live_reopen_;
  live_cut_ = from.cut;
  live_cut_after_ = from.after;
  live_flat_.resize(from.flat);
  live_pieces_.resize(from.pieces);
  if (!live_pieces_.empty()) live_pieces_.back().end = from.last_end;
  live_style_ = from.style;
  live_open_ = 0;
  live_reopen_.reset();
  // The rows laid out so far showed the marks left open as they are.
  live_rows_.reset();
}

namespace {

using LivePiece = scrollback::GrowingLineRows::Piece;

// The characters at which the markdown reader ends a text node and looks for a construct.
bool is_mark_char(char c) { return std::string_view("*_~`!&<[]\\").find(c) != std::string_view::npos; }

// Spans appended to a text and its pieces (ends counted from `base` bytes before the text), each
// a piece of its own as the markdown reader gives them, but the first one goes on in the last
// piece when `joins` and their styles agree: the same text node of the whole text.
void append_spans(std::string& text, size_t base, std::vector<LivePiece>& pieces, const std::vector<Span>& spans,
                  bool joins) {
  for (const auto& span : spans) {
    if (span.text.empty()) continue;
    text += span.text;
    if (joins && !pieces.empty() && pieces.back().style == span.style) pieces.back().end = base + text.size();
    else pieces.push_back(LivePiece{.end = base + text.size(), .style = span.style});
    joins = false;
  }
}

// The end of the character reference that starts at `at` ("&", then up to 32 letters, digits
// or "#", then ";"), or nothing. Read alone, one shows what it shows in any text around it but
// code: a reference holds no blank, so none reaches over a cut at a blank.
std::optional<size_t> reference_end(std::string_view text, size_t at) {
  size_t end = at + 1;
  while (end < text.size() && end - at <= 33 && (dovek_text::is_ascii_alnum(text[end]) || text[end] == '#')) ++end;
  if (end == at + 1 || end >= text.size() || text[end] != ';') return std::nullopt;
  return end + 1;
}

// Where the "](source)" of the image that starts at `at` ("![") begins and ends, for a plain
// image: a description without brackets, backslashes or backticks, and a source without blanks,
// parentheses, angle brackets, brackets, backslashes or backticks. Nothing for any other.
std::optional<std::pair<size_t, size_t>> image_source(std::string_view text, size_t at) {
  const size_t close = text.find_first_of("[]\\`", at + 2);
  if (close == std::string_view::npos || text[close] != ']' || close + 1 >= text.size() || text[close + 1] != '(')
    return std::nullopt;
  const size_t end = text.find_first_of(" ()<>[]\\`", close + 2);
  if (end == std::string_view::npos || text[end] != ')') return std::nullopt;
  return std::make_pair(close, end + 1);
}

// A tag as the markdown reader reads one: "<" and a name, attributes (a blank, a name, and maybe
// "=" and a value: quoted, or of characters other than blanks and "\"'=<>`"), blanks, maybe "/",
// and ">"; or "</", a name, blanks and ">". The state of its reading after the name's first letter
// and each character after it; it ends, or is no tag.
constexpr uint8_t kNoTag = 0;
constexpr uint8_t kTagName = 1;
constexpr uint8_t kTagBlank = 2;
constexpr uint8_t kAttr = 3;
constexpr uint8_t kAttrBlank = 4;
constexpr uint8_t kEquals = 5;
constexpr uint8_t kDouble = 6;
constexpr uint8_t kSingle = 7;
constexpr uint8_t kUnquoted = 8;
constexpr uint8_t kValue = 9;
constexpr uint8_t kCloseName = 10;
constexpr uint8_t kCloseBlank = 11;
constexpr uint8_t kSlash = 12;
constexpr uint8_t kTagEnd = 13;
uint8_t tag_step(uint8_t state, char c) {
  const bool blank = c == ' ' || c == '\t';
  const bool attr_start = dovek_text::is_ascii_alpha(c) || c == '_' || c == ':';
  const bool attr = dovek_text::is_ascii_alnum(c) || std::string_view("_.:-").find(c) != std::string_view::npos;
  const bool unquoted = !blank && std::string_view("\"'=<>`").find(c) == std::string_view::npos;
  auto after = [&](uint8_t on_blank) -> uint8_t {
    if (blank) return on_blank;
    if (c == '/') return kSlash;
    return c == '>' ? kTagEnd : kNoTag;
  };
  switch (state) {
    case kTagName:
      return dovek_text::is_ascii_alnum(c) || c == '-' ? kTagName : after(kTagBlank);
    case kTagBlank:
      return attr_start ? kAttr : after(kTagBlank);
    case kAttr:
      return attr ? kAttr : c == '=' ? kEquals : after(kAttrBlank);
    case kAttrBlank:
      return attr_start ? kAttr : c == '=' ? kEquals : after(kAttrBlank);
    case kEquals:
      if (blank) return kEquals;
      if (c == '"') return kDouble;
      if (c == '\'') return kSingle;
      return unquoted ? kUnquoted : kNoTag;
    case kDouble:
      return c == '"' ? kValue : kDouble;
    case kSingle:
      return c == '\'' ? kValue : kSingle;
    case kUnquoted:
      if (unquoted) return kUnquoted;
      if (blank) return kTagBlank;
      return c == '>' ? kTagEnd : kNoTag;
    case kValue:
      return after(kTagBlank);
    case kSlash:
      return c == '>' ? kTagEnd : kNoTag;
    case kCloseName:
      if (dovek_text::is_ascii_alnum(c) || c == '-') return kCloseName;
      if (blank) return kCloseBlank;
      return c == '>' ? kTagEnd : kNoTag;
    case kCloseBlank:
      if (blank) return kCloseBlank;
      return c == '>' ? kTagEnd : kNoTag;
    default:
      return kNoTag;
  }
}

// The end of the tag that starts at `at` ("<"), or nothing.
std::optional<size_t> tag_end(std::string_view text, size_t at) {
  const bool close = at + 1 < text.size() && text[at + 1] == '/';
  size_t i = at + (close ? 2 : 1);
  if (i >= text.size() || !dovek_text::is_ascii_alpha(text[i])) return std::nullopt;
  uint8_t state = close ? kCloseName : kTagName;
  for (++i; i < text.size(); ++i) {
    state = tag_step(state, text[i]);
    if (state == kTagEnd) return i + 1;
    if (state == kNoTag) return std::nullopt;
  }
  return std::nullopt;
}

// Whether the "<" at `at` is shown as it is whatever follows: it starts a tag's name ("<" or "</"
// and a letter), and the tag ends otherwise than a tag does, at "<" or after a blank, which no
// autolink holds either.
bool never_a_tag(std::string_view text, size_t at) {
  const bool close = at + 1 < text.size() && text[at + 1] == '/';
  size_t i = at + (close ? 2 : 1);
  if (i >= text.size() || !dovek_text::is_ascii_alpha(text[i])) return false;
  uint8_t state = close ? kCloseName : kTagName;
  bool blank = false;
  for (++i; i < text.size(); ++i) {
    state = tag_step(state, text[i]);
    if (state == kTagEnd) return false;
    if (state == kNoTag) return blank || text[i] == '<';
    blank = blank || text[i] == ' ' || text[i] == '\t';
  }
  return false;
}

// The marks that a text may leave open, each named by a character that could close it later: a
// star, an underscore, a tilde, a backtick, a closing bracket or parenthesis (of a link or an
// image) or a closing angle bracket.
constexpr std::string_view kClosers = "*_~`])>";
// The bytes after the last cut past which a part that leaves a mark open is taken as a cut.
constexpr size_t kOpenReach = 256;
constexpr uint8_t closer_bit(char c) { return static_cast<uint8_t>(1U << kClosers.find(c)); }

// What a text shown by the markdown reader as `spans` leaves open that later text could close, as
// the closers of those marks; nothing where it cannot be told. Every "*", "_" or "~" shown as it
// is one that can never start a construct (a run of them between spaces, "_" between two letters
// or digits) or one left open; a backtick or a bracket shown leaves one open, and so does "<"
// before no blank, "!" before "[" other than a plain image's; "!" before anything but "[", "<"
// before a space and "&" that is no character reference never start one; the marks a character
// reference shows are its own, and what a plain image or markup without blanks leaves out is
// passed over. A text with raw markup with blanks is not taken, nor a link title with marks in
// it: what they leave out of the shown text would spoil the count; nor a reference in a text with
// code, which shows it as written.
std::optional<uint8_t> open_marks(std::string_view text, const std::vector<Span>& spans,
                                  const std::optional<std::string>& cwd) {
  std::array<size_t, 6> shown{}, dead{};
  uint8_t open = 0;
  constexpr std::string_view kMarks = "*_~!&<";
  for (const auto& span : spans)
    for (char c : span.text) {
      if (c == '`') open |= closer_bit('`');
      if (c == '[') open |= closer_bit(']') | closer_bit(')');
      if (auto k = kMarks.find(c); k != std::string_view::npos) ++shown[k];
    }
  // A link's title is not shown either: one with no mark in it leaves the count as it is.
  for (size_t at = text.find("]("); at != std::string_view::npos; at = text.find("](", at + 2)) {
    // A "](" with no ")" after it in the text makes no link of it; one whose destination the text
    // ends in is not taken, the rest of it to come.
    const size_t close = text.find(')', at);
    if (close == std::string_view::npos) {
      if (text.find_first_of(" \t", at) == std::string_view::npos) return std::nullopt;
      break;
    }
    const std::string_view inside = text.substr(at, close - at);
    const size_t blank = inside.find(' ');
    if (blank != std::string_view::npos && inside.substr(blank).find_first_of("*_~!&<`[") != std::string_view::npos)
      return std::nullopt;
  }
  const bool code = text.find('`') != std::string_view::npos;
  size_t skip_from = std::string_view::npos, skip_to = 0;  // an image's "](source)"
  for (size_t i = 0; i < text.size();) {
    if (i == skip_from) {
      i = skip_to;
      skip_from = std::string_view::npos;
      continue;
    }
    const char c = text[i];
    const auto k = kMarks.find(c);
    if (k == std::string_view::npos) {
      ++i;
      continue;
    }
    const char next = i + 1 < text.size() ? text[i + 1] : ' ';
    if (c == '&') {
      const auto end = reference_end(text, i);
      if (!end) {
        ++dead[k];
        ++i;
        continue;
      }
      if (code) return std::nullopt;
      for (const auto& span : markdown::render_inline(text.substr(i, *end - i), cwd))
        for (char m : span.text)
          if (auto mk = kMarks.find(m); mk != std::string_view::npos) ++dead[mk];
      i = *end;
      continue;
    }
    if (c == '<') {
      // A whole tag is raw markup, which shows none of it.
      if (auto end = tag_end(text, i)) {
        i = *end;
        continue;
      }
      // "<" and what follows it up to ">" without a blank is raw markup, which shows none of it,
      // an autolink, which shows it again, or text, which shows it all: it counts as nothing, so
      // that any mark of it that shows spoils the count.
      const size_t close = text.find_first_of(" <>", i + 1);
      if (close != std::string_view::npos && close > i + 1 && text[close] == '>') {
        i = close + 1;
        continue;
      }
    }
    if (c == '!' && next == '[') {
      // An image shows its description, not its source: the source is passed over unseen.
      if (auto source = image_source(text, i)) {
        skip_from = source->first;
        skip_to = source->second;
        i += 2;
        continue;
      }
    }
    if (k >= 3) {
      // Raw markup with blanks in it drops text, which could hide a mark left open; an image or
      // markup still open is shown as it is until its bracket or angle bracket closes.
      if (c == '<' && next != ' ' && !never_a_tag(text, i)) {
        if (text.find_first_of("<>", i + 1) != std::string_view::npos) return std::nullopt;
        open |= closer_bit('>');
      }
      if (c == '!' && next == '[') open |= closer_bit(']') | closer_bit(')');
      ++dead[k];
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && text[j] == c) ++j;
    const char before = i > 0 ? text[i - 1] : ' ';
    const char after = j < text.size() ? text[j] : ' ';
    const bool spaced = before == ' ' && after == ' ';
    const bool inner = c == '_' && dovek_text::is_ascii_alnum(before) && dovek_text::is_ascii_alnum(after);
    if (spaced || inner) dead[k] += j - i;
    i = j;
  }
  for (size_t k = 0; k < shown.size(); ++k) {
    if (shown[k] == dead[k]) continue;
    // More of them shown than can never start a construct: some are left open.
    if (k >= 3 || shown[k] < dead[k]) return std::nullopt;
    open |= closer_bit(kMarks[k]);
  }
  return open;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A byte the shown text keeps as it is and that is no blank.
bool is_printable(char c) { return c >= 0x21 && c <= 0x7E; }

// Whether a character that the shown text keeps starts at `at`: a printable byte, or a whole
// character past ASCII but for the C1 controls, which it leaves out. No block's marker is such a
// character, white space past ASCII included: to the markdown reader only blanks are blank.
bool is_kept(std::string_view text, size_t at) {
  if (at >= text.size()) return false;
  if (static_cast<unsigned char>(text[at]) < 0x80) return is_printable(text[at]);
  const auto d = dovek_text::decode(text, at);
  return d.well_formed && !d.truncated && d.c > 0x9F;
}

// The bytes that a link label of 999 characters can take.
constexpr size_t kLabelBytes = 4 * 999;

// Whether a line that starts with the mark of a link, a code span, emphasis or strikethrough, with
// punctuation, a dash or a plus sign, or with figures is a paragraph however it goes on: the first
// bracket closes and is not followed by ":" (no link definition), "#" are more than six or come
// before no blank (no heading), one or two backticks or tildes come before something else (no
// fence), a star, a dash or a plus sign comes before no blank (no list item), there is more than
// stars, dashes or underscores (no rule) and the figures are no list item's number. The characters
// looked at are ones the shown text keeps (`is_kept`), or a blank after the bracket: a task's box
// ("[ ] " or "[x] ") opens a paragraph. The first `seen` bytes of a line of stars, dashes or
// underscores are known to hold no other such character.
bool opens_paragraph(std::string_view text, size_t seen) {
  const char c = text.front();
  // Punctuation that starts no block, and figures that are no list item's number: more than nine
  // of them, or followed by something else than "." or ")", or by one of these and no blank.
  if (std::string_view("/.,;:?'\"()%@$^{}!&\\|=").find(c) != std::string_view::npos) return true;
  if (dovek_text::is_ascii_digit(c)) {
    size_t digits = 1;
    while (digits < text.size() && digits < 10 && dovek_text::is_ascii_digit(text[digits])) ++digits;
    if (digits == 10) return true;
    if (digits == text.size()) return false;
    const char after = text[digits];
    if (after != '.' && after != ')') return is_kept(text, digits) || is_blank(after);
    return is_kept(text, digits + 1);
  }
  if (c == '#') {
    // More than six "#", or "#" before a character other than a blank, open no heading.
    const size_t run = text.substr(0, 7).find_first_not_of('#');
    if (run == std::string_view::npos) return text.size() >= 7;
    return is_kept(text, run);
  }
  if (c == '[') {
    // A label holds at most 999 characters: a bracket open for longer opens no definition.
    // Nor does one with another opening bracket inside it, which no label holds.
    const size_t close = text.find_first_of("[]\\", 1);
    if (close == std::string_view::npos) return text.size() > kLabelBytes + 1;
    if (text[close] == '[') return true;
    if (text[close] != ']' || close + 1 == text.size()) return false;
    return (is_printable(text[close + 1]) || is_blank(text[close + 1])) && text[close + 1] != ':';
  }
  if (c == '`' || c == '~') {
    const size_t run = text.substr(0, 3).find_first_not_of(c);
    return run != std::string_view::npos && is_kept(text, run);
  }
  // A plus sign opens a list item only before a blank, and is never a rule.
  if (c == '+') return is_kept(text, 1);
  if (c != '*' && c != '_' && c != '-') return false;
  if (c != '_' && !is_kept(text, 1)) return false;
  for (size_t at = seen; at < text.size(); ++at)
    if (text[at] != c && is_kept(text, at)) return true;
  return false;
}

// Whether a text starts a paragraph however it goes on: with a letter, or as `opens_paragraph` says.
bool starts_paragraph(std::string_view text) {
  return !text.empty() && (dovek_text::is_ascii_alpha(text.front()) || opens_paragraph(text, 0));
}

// Whether a text after a list item's or a quotation's marker, or after up to three blanks, is read
// as it is read alone: it starts a paragraph however it goes on, or with "<", whose block of HTML
// or paragraph is known from the text after the marker as from a line of its own.
bool starts_inner_text(std::string_view text) {
  return starts_paragraph(text) || (!text.empty() && text.front() == '<');
}

// The bytes of a heading's marker (one to six "#") at the start of a line, before a blank: a
// heading's text holds inline constructs only, whatever it starts with, and the markdown reader
// shows it as the same text after a letter and a blank, the marker and the blanks after it left
// out, but for a last run of "#" after blanks, which closes the heading and is left out with the
// blanks around it. None where the line is no such heading, or not yet known to be one.
size_t heading_marker(std::string_view text) {
  size_t hashes = 0;
  while (hashes < text.size() && hashes < 7 && text[hashes] == '#') ++hashes;
  return hashes == 0 || hashes > 6 || hashes >= text.size() || !is_blank(text[hashes]) ? 0 : hashes;
}

// Where the text of a line starts that the markdown reader shows as it shows that text alone, the
// markers and blanks before it showing nothing, and whether that text is a heading's: past list
// items' markers ("-", "*" or "+", or up to nine figures and "." or ")", and one blank) and
// quotations' (">" and maybe one blank), nested in each other, up to three blanks before each
// marker or after it, and a heading's marker and the blanks after it; once the text then starts a
// paragraph, a heading or a block of HTML however the line goes on. Four blanks make code; a tab
// right after a marker and before the text stands for its blank, and any other tab is left to the
// reading of the whole line. None where the line is no such thing, or not yet known to be one. Markers and blanks alone
// so far, and a heading with only blanks after its marker so far, are empty, which shows nothing. The markers and
// blanks before `markers_to` are known to be such and are passed over, and the bytes up to `blanks_to` are known to be
// blanks after a heading's marker; how far each reaches so far is kept there.
struct TextStart {
  size_t skip = 0;
  bool heading = false;
  bool empty = false;
  size_t figures = 0;  // bytes of figures alone behind the markers, which may yet open an item
};
TextStart text_start(std::string_view text, size_t& markers_to, size_t& blanks_to) {
  for (size_t at = markers_to;;) {
    const std::string_view rest = text.substr(at);
    // Stars, dashes or underscores behind a marker that open no marker of their own start a
    // paragraph or may make a rule, which shows nothing however the markers before it are read:
    // the line is read from them, as a line of its own that starts with them is, which tells the
    // one from the other as it comes.
    const bool marks = at > 0 && !rest.empty() && (rest[0] == '*' || rest[0] == '-' || rest[0] == '_');
    if (at > 0 && !marks && starts_inner_text(rest)) return {.skip = at};
    // A character past ASCII opens no block, a no-break space or other white space past ASCII
    // included: the text is read from it as alone. A byte order mark is dropped only at a line's
    // start, and a C1 control only by the shown text, so the line is read whole after them.
    if (at > 0 && !rest.empty() && static_cast<unsigned char>(rest[0]) >= 0x80) {
      if (!is_kept(rest, 0) || dovek_text::decode(rest, 0).c == 0xFEFF) return {};
      return {.skip = at};
    }
    if (const size_t hashes = heading_marker(rest); hashes != 0) {
      const size_t start = text.find_first_not_of(" \t", std::max(at + hashes, blanks_to));
      if (start != std::string_view::npos) return {.skip = start, .heading = true};
      blanks_to = text.size();
      return {.empty = true};
    }
    if (at > 0 && rest.empty()) return {.empty = true};
    const size_t blanks = std::min<size_t>(rest.substr(0, 4).find_first_not_of(' '), 4);
    if (blanks == 4) return {};
    if (blanks > 0) {
      markers_to = at += blanks;
      continue;
    }
    // A tab after a marker leaves at most four columns before the text, which show nothing when
    // the text follows it at once.
    auto tab_then_text = [&](size_t tab) {
      return tab < rest.size() && rest[tab] == '\t' && tab + 1 < rest.size() && !is_blank(rest[tab + 1]);
    };
    if (rest[0] == '>') {
      // Whether a blank follows the marker is known once the next byte came.
      if (rest.size() == 1 || rest == ">\t") return {.empty = true};
      if (rest[1] == '\t' && !tab_then_text(1)) return {};
      markers_to = at += rest[1] == ' ' || rest[1] == '\t' ? 2 : 1;
      continue;
    }
    // One of them alone may yet open a marker: the line is then read as a whole line of stars,
    // dashes or blanks so far, a rule once three came.
    const TextStart none = marks && rest.size() > 1 ? TextStart{.skip = at} : TextStart{};
    size_t marker = 0;
    if (rest[0] == '-' || rest[0] == '*' || rest[0] == '+') {
      marker = 1;
    } else {
      while (marker < rest.size() && marker < 9 && dovek_text::is_ascii_digit(rest[marker])) ++marker;
      // Behind markers, figures alone so far are a paragraph of them, and with "." or ")" after
      // them an empty item, which shows nothing: the line is known as it stands, however it goes on.
      if (at > 0 && marker > 0 && marker == rest.size()) return {.skip = at, .figures = marker};
      if (marker == 0 || marker >= rest.size() || (rest[marker] != '.' && rest[marker] != ')')) return none;
      ++marker;
      if (at > 0 && marker == rest.size()) return {.empty = true};
    }
    if (marker >= rest.size() || (rest[marker] != ' ' && !tab_then_text(marker))) return none;
    markers_to = at += marker + 1;
  }
}

// The bytes of the indentation that makes a line code (four columns of blanks: up to three spaces
// and a tab, or four spaces), which the markdown reader shows as it came after them. None where
// the line starts otherwise.
size_t code_indent(std::string_view text) {
  for (size_t at = 0; at < text.size() && at < 4; ++at) {
    if (text[at] == '\t') return at + 1;
    if (text[at] != ' ') return 0;
  }
  return text.size() >= 4 ? 4 : 0;
}

// A part of a line, read as the whole line reads it: after `before`, the character that ends the
// text before it (a blank for blanks; none where it starts the line), and before `after`, the
// character that starts more text (none where it ends the line). Stand-ins for that text are read
// with it and taken out again: in front a letter and a blank for blanks, a letter for a letter or
// digit, or a letter and the character itself; behind, a letter for a letter or digit, or the
// character itself. So its text joins theirs as in the whole line, its marks flank as there, and
// nothing of a line's start (a list marker, a heading, a fence, a definition) takes it. `joins`:
// its first span goes on in the text before it.
struct InLine {
  std::vector<Span> spans;
  bool joins = false;
};
std::optional<InLine> read_in_line(std::string_view part, char before, char after,
                                   const std::optional<std::string>& cwd, Style& style) {
  std::string lead;
  if (is_blank(before)) lead = "x ";
  else if (dovek_text::is_ascii_alnum(before)) lead = "x";
  else if (before != 0) lead = {'x', before};
  const char behind = after == 0 ? 0 : dovek_text::is_ascii_alnum(after) ? 'x' : after;
  std::string source = lead;
  source += part;
  if (behind != 0) source += behind;
  InLine out{.spans = markdown::render_inline_from(source, cwd, style)};
  auto& spans = out.spans;
  if (!lead.empty()) {
    if (spans.empty()) return std::nullopt;
    std::string& first = spans.front().text;
    // The blank is dropped when nothing is shown after it.
    if (lead == "x " && first == "x") first.clear();
    else if (first.starts_with(lead)) first.erase(0, lead.size());
    else return std::nullopt;
    out.joins = !first.empty();
    if (!out.joins) spans.erase(spans.begin());
  }
  if (behind != 0) {
    if (spans.empty() || !spans.back().text.ends_with(behind)) return std::nullopt;
    spans.back().text.pop_back();
    if (spans.back().text.empty()) spans.pop_back();
  }
  return out;
}

// Punctuation that the markdown reader gives back as it is, whatever stands around it, and that
// opens no construct of a line's start after a letter: a line may be cut next to it, the
// character itself standing in for it. A closing parenthesis, which ends a link, follows a cut
// only where no link's destination is open.
bool is_inert(char c) {
  return dovek_text::is_ascii_alnum(c) || std::string_view("(){},./;:'\"%@#$^+=-?|").find(c) != std::string_view::npos;
}

// Whether a bracket that opens a link or an image stands between `from` and `at` that no bracket
// before `at` closes: a "]" at `at` then pairs with the last such bracket, and never reaches one
// before `from`. Sure to open one is a bracket (or "![") at the start or after one blank that
// follows no blank and no "(", in a text without code, markup, escapes or quotation marks and
// without "(" after a blank: no destination, title or code holds it. A "]" that may close nothing
// is counted as closing one.
bool bracket_open_between(std::string_view text, size_t from, size_t at) {
  size_t open = 0;
  for (size_t k = from; k < at; ++k) {
    const char c = text[k];
    if (std::string_view("`<\\\"'").find(c) != std::string_view::npos) return false;
    if (c == '(' && k > 0 && is_blank(text[k - 1])) return false;
    if (c == ']' && open > 0) --open;
    if (c != '[') continue;
    const size_t b = k > 0 && text[k - 1] == '!' ? k - 1 : k;
    if (b == 0 || (b >= 2 && text[b - 1] == ' ' && !is_blank(text[b - 2]) && text[b - 2] != '(')) ++open;
  }
  return open > 0;
}

// The last `count` rows of a line that shows nothing behind the prefix, or only `shown`.
std::vector<Line> empty_line_rows(std::string_view prefix, uint16_t width, size_t count, std::vector<Span> shown = {}) {
  shown.insert(shown.begin(), Span{.text = std::string(prefix), .style = {}});
  auto rows = scrollback::render_cell_lines({Line(std::move(shown))}, width, /*scrollback=*/true);
  if (rows.size() > count) rows.erase(rows.begin(), rows.end() - static_cast<ptrdiff_t>(count));
  return rows;
}

// Whether the letter or digit at `at` may be inside a character reference that starts after
// `from`: an "&" stands before it with only letters, digits and "#" between, as a reference takes.
bool in_reference(std::string_view text, size_t from, size_t at) {
  for (size_t k = at; k > from && at - k <= 33; --k) {
    const char c = text[k - 1];
    if (c == '&') return true;
    if (!dovek_text::is_ascii_alnum(c) && c != '#') return false;
  }
  return false;
}

}  // namespace

std::optional<std::vector<Line>> TailAccumulator::partial_rows(std::string_view prefix, uint16_t width,
                                                               size_t count) const {
  if (pending_text_.empty()) return std::nullopt;
  const bool fence = markdown_.in_code_fence;
  // A list item's or a quotation's marker shows nothing: the line is read from its text on.
  // So does a heading's, whose text may end in a run of "#" that closes it.
  if (live_checked_ == 0) {
    const size_t skip = live_skip_;
    const TextStart start = fence ? TextStart{} : text_start(pending_text_, live_markers_to_, live_blanks_to_);
    // A heading with only blanks after its marker so far shows nothing.
    if (start.empty) return empty_line_rows(prefix, width, count);
    // A few figures are laid out whole, as they show alone; the start is looked at again as more comes.
    if (start.figures != 0)
      return empty_line_rows(prefix, width, count,
                             markdown::render_inline(pending_text_.substr(start.skip, start.figures), markdown_.cwd));
    live_skip_ = start.skip;
    live_heading_ = start.heading;
    // Four columns of blanks make the line code, shown as it came after them.
    const size_t indent = fence || live_skip_ != 0 ? 0 : code_indent(pending_text_);
    live_code_ = indent != 0;
    if (live_code_) live_skip_ = indent;
    // What was looked at of the line's start was counted from where its text began then.
    if (live_skip_ != skip) {
      live_rule_seen_ = 0;
      live_rule_marks_ = 0;
      live_rule_only_ = true;
      live_html_ = Html::None;
    }
  }
  const std::string_view pending = std::string_view(pending_text_).substr(live_skip_);
  if (live_code_) return code_rows(prefix, width, count);
  if (!fence && !live_heading_ && pending.front() == '<') {
    switch (html_step()) {
      case Html::None:
      case Html::Whole:
        return std::nullopt;
      case Html::Block:
      case Html::Tag:
        return empty_line_rows(prefix, width, count);
      default:
        break;
    }
  }
  // A line of stars, dashes or underscores says what it is only as it goes on: what of it was
  // looked at holds no other printable character, and three of them with only blanks between are a
  // rule, which shows nothing however many more of them and blanks come. A heading's text is no rule.
  if (live_checked_ == 0 && !fence && !live_heading_ &&
      (pending.front() == '*' || pending.front() == '_' || pending.front() == '-')) {
    const char mark = pending.front();
    for (; live_rule_seen_ < pending.size(); ++live_rule_seen_) {
      const char b = pending[live_rule_seen_];
      if (b == mark) live_rule_marks_ += live_rule_marks_ < 3 ? 1 : 0;
      else if (is_kept(pending, live_rule_seen_)) break;
      else if (!is_blank(b)) live_rule_only_ = false;
    }
    if (live_rule_seen_ == pending.size()) {
      if (!live_rule_only_ || live_rule_marks_ < 3) return std::nullopt;
      return empty_line_rows(prefix, width, count);
    }
  }
  if (live_checked_ == 0) {
    live_fence_ = fence;
    if (fence) {
      live_plain_ = true;
    } else if (static_cast<unsigned char>(pending.front()) < 0x80) {
      // A letter, or a mark that leaves the line a paragraph however it goes on: such a line is
      // then read in parts. A heading's text may start with any printable character, and a run of
      // "#" at its start, after the blank that ended the marker, may close the heading.
      live_plain_ = dovek_text::is_ascii_alpha(pending.front()) || live_html_ != Html::None ||
                    (live_heading_ ? is_printable(pending.front()) : opens_paragraph(pending, live_rule_seen_));
      if (live_heading_) {
        live_run_ = 1;
        live_run_from_ = 0;
      }
    } else {
      // Text may start with any character but the byte order mark, which the markdown reader
      // drops at a line's start, and a C1 control, which the shown text leaves out. White space
      // past ASCII is kept: only blanks are dropped there.
      const auto d = dovek_text::decode(pending, 0);
      if (d.truncated) return std::nullopt;
      live_plain_ = d.well_formed && d.c != 0xFEFF && d.c > 0x9F;
    }
  }
  if (fence != live_fence_) return std::nullopt;
  // Bytes that would make the shown text differ from the text as it came: control characters and
  // the lead byte of the C1 ones, which are left out.
  auto shown_as_is = [](unsigned char u) { return (u >= 0x20 || u == '\t') && u != 0x7F && u != 0xC2; };
  if (fence) {
    // Code is shown as it came, under the fence shade.
    for (; live_plain_ && live_checked_ < pending.size(); ++live_checked_)
      live_plain_ = shown_as_is(static_cast<unsigned char>(pending[live_checked_]));
    if (!live_plain_) return std::nullopt;
    return live_rows_.last_rows(prefix, pending, {}, pending.size(), Style{.bg = markdown::code_fence_background()},
                                width, count);
  }
  // The characters that no inline or block construct touches in a text that starts with a letter:
  // such a text is one plain span, its trailing blanks dropped (markdown strips them). Past ASCII,
  // any well-formed character is such; one that is still arriving is shown as the markdown reader
  // shows it. Other printable ASCII characters may mark inline constructs, and the shown text
  // leaves control characters out (a tab is kept) and bytes that are not UTF-8 shown as U+FFFD:
  // the text is then read in parts. A control that opens an escape sequence, which may take the
  // text after it, leaves the line to be laid out whole.
  auto read_in_parts = [&] {
    // The rows laid out so far are of plain text; they are laid out again once.
    if (!live_marked_) live_rows_.reset();
    live_marked_ = true;
  };
  // The shown text of a line with a control or a character from U+00A0 to U+00BF is written anew,
  // bytes that are not UTF-8 in another way than the markdown reader's: a line that held such
  // bytes before is read again from its start, once.
  auto written_anew = [&] {
    if (live_reencoded_) return true;
    if (live_invalid_) {
      restart_live();
      live_reencoded_ = true;
      return false;
    }
    live_reencoded_ = true;
    return true;
  };
  while (live_plain_ && live_checked_ < pending.size()) {
    const char c = pending[live_checked_];
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      const bool blank = c == ' ' || c == '\t';
      const bool plain = blank || dovek_text::is_ascii_alnum(c) ||
                         std::string_view(",.;:?'\"()/%+=-@#$^{}").find(c) != std::string_view::npos;
      if (c == '\x1b') {
        live_plain_ = false;
      } else if (!plain) {
        if ((u < 0x21 || u > 0x7E) && !written_anew()) return partial_rows(prefix, width, count);
        read_in_parts();
      }
      if (!blank) live_end_ = live_checked_ + 1;
      // Controls, which the shown text leaves out, neither start nor end a closing run.
      if ((u >= 0x20 && u != 0x7F) || c == '\t') closing_run_step(c, live_checked_);
      ++live_checked_;
      continue;
    }
    if (u == 0xC2 && !written_anew()) return partial_rows(prefix, width, count);
    const auto d = dovek_text::decode(pending, live_checked_);
    if (d.truncated) break;
    if (!d.well_formed) {
      read_in_parts();
      live_invalid_ = true;
    } else if (d.c <= 0x9F) {
      // CSI and the openers of control strings.
      if (d.c == 0x9B || d.c == 0x90 || d.c == 0x98 || d.c == 0x9D || d.c == 0x9E || d.c == 0x9F) live_plain_ = false;
      else read_in_parts();
    }
    if (!d.well_formed || d.c > 0x9F) closing_run_step('x', live_checked_);
    live_checked_ += d.len;
    live_end_ = live_checked_;
  }
  if (!live_plain_) return std::nullopt;
  if (live_marked_) return marked_rows(prefix, width, count);
  std::string tail;
  if (live_checked_ < pending.size())
    for (const auto& span : markdown::render_inline(shown_piece(pending.substr(live_checked_)), markdown_.cwd))
      tail += span.text;
  const size_t head = !tail.empty() ? live_checked_ : closing_run() ? live_run_from_ : live_end_;
  // What may yet become a heading's closing run is left out of the bytes that stay.
  const size_t frozen = live_heading_ && live_run_ != 0 ? live_run_from_ : head;
  return live_rows_.last_rows(prefix, pending.substr(0, head), tail, frozen, Style{}, width, count);
}

char TailAccumulator::first_before() const {
  // A heading's text is read as inline text that follows a blank: what it starts with opens no
  // block, and flanks as at the start.
  // So is a paragraph that starts with "<", which the text read alone could make a block of HTML.
  return live_heading_ || live_html_ != Html::None ? ' ' : '\0';
}

TailAccumulator::Html TailAccumulator::html_step() const {
  const std::string_view text = std::string_view(pending_text_).substr(live_skip_);
  // Bytes that the shown text leaves out or writes anew would change the tag.
  auto shown_as_is = [](unsigned char u) { return (u >= 0x20 || u == '\t') && u != 0x7F && u != 0xC2; };
  if (live_html_ == Html::None) {
    // The blocks of HTML that any text after their start makes are known from the start: "<!",
    // "<?", or "<" or "</", a tag name and the character after it (two for "/>"). The markdown
    // reader is asked about that start with a letter behind it, which ends any tag of it.
    if (text.size() < 2) return Html::None;
    size_t start = 0;
    if (text[1] == '!' || text[1] == '?') {
      start = std::min<size_t>(text.size(), 9);
      const std::string_view begun = text.substr(0, start);
      if (text.size() < 9 &&
          (std::string_view("<![CDATA[").starts_with(begun) || std::string_view("<!--").starts_with(begun)))
        return Html::None;
      for (size_t at = 0; at < start; ++at)
        if (!shown_as_is(static_cast<unsigned char>(text[at]))) return live_html_ = Html::Whole;
      return live_html_ = markdown::is_html_block(begun) ? Html::Block : Html::Paragraph;
    }
    const size_t name = text[1] == '/' ? 2 : 1;
    if (name >= text.size()) return Html::None;
    if (!dovek_text::is_ascii_alpha(text[name])) return live_html_ = Html::Paragraph;
    size_t end = name;
    while (end < text.size() && (dovek_text::is_ascii_alnum(text[end]) || text[end] == '-')) ++end;
    if (end == text.size()) return Html::None;
    if (!is_printable(text[end]) && !is_blank(text[end])) return live_html_ = Html::Whole;
    start = end + 1;
    if (text[end] == '/') {
      if (start == text.size()) return Html::None;
      if (!is_printable(text[start])) return live_html_ = Html::Whole;
      ++start;
    }
    if (markdown::is_html_block(std::string(text.substr(0, start)) + "x")) return live_html_ = Html::Block;
    live_html_ = Html::OpenTag;
    live_tag_state_ = name == 2 ? kCloseName : kTagName;
    live_tag_seen_ = end;
  }
  for (; live_html_ == Html::OpenTag && live_tag_seen_ < text.size(); ++live_tag_seen_) {
    if (!shown_as_is(static_cast<unsigned char>(text[live_tag_seen_]))) return live_html_ = Html::Whole;
    live_tag_state_ = tag_step(live_tag_state_, text[live_tag_seen_]);
    if (live_tag_state_ == kTagEnd)
      live_html_ = markdown::is_html_block(text.substr(0, live_tag_seen_ + 1)) ? Html::Tag : Html::Paragraph;
    else if (live_tag_state_ == kNoTag) live_html_ = Html::Paragraph;
  }
  // After a tag that makes a block, only blanks keep it one.
  for (; live_html_ == Html::Tag && live_tag_seen_ < text.size(); ++live_tag_seen_) {
    const auto u = static_cast<unsigned char>(text[live_tag_seen_]);
    if (!shown_as_is(u)) return live_html_ = Html::Whole;
    if (!is_blank(text[live_tag_seen_])) live_html_ = Html::Paragraph;
  }
  return live_html_;
}

std::optional<std::vector<Line>> TailAccumulator::code_rows(std::string_view prefix, uint16_t width,
                                                            size_t count) const {
  const std::string_view code = std::string_view(pending_text_).substr(live_skip_);
  if (live_checked_ == 0) live_plain_ = true;
  // Code is shown as it came, but for bytes that are not UTF-8 and a character still arriving,
  // which the markdown reader gives as U+FFFD: a line with bytes that the shown text leaves out or
  // writes anew, or that are not UTF-8, is laid out whole.
  while (live_plain_ && live_checked_ < code.size()) {
    const auto u = static_cast<unsigned char>(code[live_checked_]);
    if (u < 0x80) {
      live_plain_ = (u >= 0x20 || u == '\t') && u != 0x7F;
      if (!is_blank(code[live_checked_])) live_end_ = live_checked_ + 1;
      ++live_checked_;
      continue;
    }
    // A lead byte of a C1 control or of a character from U+00A0 to U+00BF writes the shown text anew.
    if (u == 0xC2) return std::nullopt;
    const auto d = dovek_text::decode(code, live_checked_);
    if (d.truncated) break;
    live_plain_ = d.well_formed && d.c > 0x9F;
    live_checked_ += d.len;
    live_end_ = live_checked_;
  }
  if (!live_plain_) return std::nullopt;
  std::string tail;
  if (live_checked_ < code.size())
    for (const auto& span : markdown::render_inline(code.substr(live_checked_), markdown_.cwd)) tail += span.text;
  // Blanks alone make an empty line, which shows nothing.
  if (live_end_ == 0 && tail.empty()) {
    return empty_line_rows(prefix, width, count);
  }
  return live_rows_.last_rows(prefix, code.substr(0, live_checked_), tail, live_checked_, Style{}, width, count);
}

std::optional<std::vector<Line>> TailAccumulator::marked_rows(std::string_view prefix, uint16_t width,
                                                              size_t count) const {
  const std::string_view pending = std::string_view(pending_text_).substr(live_skip_);
  // The text up to a character after blanks, or up to a letter or digit after another one, read
  // as the whole line reads it, is shown as there when it leaves nothing open: such a start is
  // taken as the new cut, the last one or the last before a mark character. After blanks the start
  // is a character that the shown text keeps and no blank: a rest that showed nothing would leave
  // the blanks before it at the end of the line, which drops them. Between two letters or digits
  // only a character reference reaches over the cut, and the marks around them flank the same way
  // as around the stand-in letters. A cut comes before a closing parenthesis, which may end a
  // link's destination, or next to a closing bracket only where no "](" opened a destination since
  // the last cut, and never inside one: the stand-in for what follows then completes no link.
  auto is_cut = [&](size_t at) {
    const auto u = static_cast<unsigned char>(pending[at]);
    if (is_blank(pending[at - 1])) return is_printable(pending[at]) || u >= 0xC3;
    const bool no_destination = live_destination_at_ == std::string_view::npos || live_destination_at_ < live_cut_;
    // A backslash before a letter or digit escapes nothing and shows as it is. An opening bracket
    // is shown as it is until a "](" closes it, which reads the line again from before it; a cut
    // after one comes only before another, the text after it never taking the stand-in's.
    auto inert = [&](size_t k) {
      const char c = pending[k];
      if (c == '\\') return k + 1 < live_checked_ && dovek_text::is_ascii_alnum(pending[k + 1]);
      if (c == '[') return k == at || pending[at] == '[';
      return is_inert(c) || (c == ']' && no_destination);
    };
    if (pending[at - 1] == ']' && pending[at] == '(') return false;
    return inert(at - 1) && inert(at) && (pending[at] != ')' || no_destination) &&
           !in_reference(pending, live_cut_, at);
  };
  auto cut_before = [&](size_t end) {
    for (size_t c = end; c > live_cut_ + 1; --c)
      if (is_cut(c - 1)) return c - 1;
    return live_cut_;
  };
  // A character that came since the last call and may close a mark that a frozen part left open
  // makes the line read again from before that part, once. A star, an underscore or a tilde closes
  // nothing after a blank, nor an underscore between two letters or digits. A line has no link
  // definitions of its own, so a bracket closes a link only before "(", which opens its
  // destination, and a parenthesis only after such a "(" that came since the reading was last
  // taken as it stood.
  for (; live_seen_ < live_checked_; ++live_seen_) {
    const size_t at = live_seen_;
    const char c = pending[at];
    if (c == '(' && at > 0 && pending[at - 1] == ']') live_destination_at_ = at;
    const size_t k = kClosers.find(c);
    if (k == std::string_view::npos) continue;
    if (c == ']') {
      if (at + 1 == live_checked_) break;  // what follows it has not come yet
      if (pending[at + 1] != '(') continue;
    }
    if (c == ')') {
      const size_t from = live_reopen_ ? live_reopen_->cut : live_cut_;
      if (live_destination_at_ == std::string_view::npos || live_destination_at_ < from) continue;
    }
    if ((c == '*' || c == '_' || c == '~') && (at == 0 || is_blank(pending[at - 1]))) continue;
    if (c == '_' && dovek_text::is_ascii_alnum(pending[at - 1]) && at + 1 < live_checked_ &&
        dovek_text::is_ascii_alnum(pending[at + 1]))
      continue;
    live_closer_at_[k] = at + 1;
    // A bracket of the rest that stands open takes the "]", which then closes none that a frozen
    // part left open.
    if (c == ']' && bracket_open_between(pending, live_cut_, at)) continue;
    if ((live_open_ & closer_bit(c)) != 0) reopen_live();
  }
  const char before = live_cut_ == 0 ? first_before() : live_cut_after_;
  // No cut falls where a heading's closing run may yet start: the bytes before a cut stay.
  const size_t last = cut_before(live_heading_ && live_run_ != 0 ? live_run_from_ : live_checked_);
  size_t mark = last;
  while (mark > live_cut_ && !is_mark_char(pending[mark - 1])) --mark;
  for (size_t cut : {last, cut_before(mark)}) {
    if (cut <= live_cut_) continue;
    const std::string part = shown_piece(pending.substr(live_cut_, cut - live_cut_));
    Style style = live_style_;
    const char after = is_blank(pending[cut - 1]) ? 'x' : pending[cut];
    const auto read = read_in_line(part, before, after, markdown_.cwd, style);
    const auto open = read ? open_marks(part, read->spans, markdown_.cwd) : std::nullopt;
    if (!open) continue;
    // A part that leaves a mark open is taken only once the text read again at every call grows
    // long, most marks closing soon after they open: each later character that may close the mark
    // reads the line again from before that part. A mark it leaves open must not be closed by what
    // came after it.
    if (*open != 0 && live_checked_ - live_cut_ <= kOpenReach) continue;
    bool closed_after = false;
    for (size_t k = 0; k < kClosers.size(); ++k)
      closed_after = closed_after || ((*open >> k & 1) != 0 && live_closer_at_[k] > cut);
    if (closed_after) continue;
    if (*open != 0 && !live_reopen_)
      live_reopen_ = LiveReopen{.cut = live_cut_,
                                .after = live_cut_after_,
                                .flat = live_flat_.size(),
                                .pieces = live_pieces_.size(),
                                .last_end = live_pieces_.empty() ? 0 : live_pieces_.back().end,
                                .style = live_style_};
    live_open_ |= *open;
    std::string added;
    append_spans(added, live_flat_.size(), live_pieces_, read->spans, read->joins);
    live_flat_ += added;
    live_style_ = style;
    live_cut_ = cut;
    live_cut_after_ = pending[cut - 1];
    break;
  }
  // The rest, read again at every call, from the last frozen piece on, which may go on into it.
  std::vector<LivePiece> pieces;
  if (!live_pieces_.empty()) pieces.push_back(live_pieces_.back());
  std::string tail;
  Style style = live_style_;
  const size_t end = closing_run() && live_checked_ == pending.size() ? live_run_from_ : pending.size();
  const auto read = read_in_line(shown_piece(pending.substr(live_cut_, end - live_cut_)),
                                 live_cut_ == 0 ? first_before() : live_cut_after_,
                                 /*after=*/'\0', markdown_.cwd, style);
  if (!read) return std::nullopt;
  append_spans(tail, live_flat_.size(), pieces, read->spans, read->joins);
  std::span<const LivePiece> frozen(live_pieces_);
  std::span<const LivePiece> rest(pieces);
  if (!live_pieces_.empty()) {
    if (pieces.front().end != live_pieces_.back().end) frozen = frozen.first(frozen.size() - 1);
    else rest = rest.subspan(1);
  }
  return live_rows_.last_rows(prefix, live_flat_, tail, live_flat_.size(), frozen, rest, width, count);
}

std::vector<Line> skill_mention_spans(std::string_view text, const std::vector<SkillMention>& mentions,
                                      const Style& base) {
  const Style accent{.fg = markdown::accent()};
  // A mention can only be shown on the line where it starts: each line looks at its own mentions
  // alone, in their order in the list, so that many mentions in many lines cost each line little.
  std::vector<size_t> line_starts{0};
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', nl + 1))
    line_starts.push_back(nl + 1);
  std::vector<size_t> first(line_starts.size() + 1, 0), order(mentions.size());
  auto line_of = [&](size_t start) {
    return static_cast<size_t>(std::upper_bound(line_starts.begin(), line_starts.end(), start) - line_starts.begin()) -
           1;
  };
  for (const auto& m : mentions) ++first[line_of(m.start) + 1];
  for (size_t l = 1; l < first.size(); ++l) first[l] += first[l - 1];
  {
    std::vector<size_t> next(first.begin(), first.end() - 1);
    for (size_t i = 0; i < mentions.size(); ++i) order[next[line_of(mentions[i].start)]++] = i;
  }
  std::vector<Line> lines;
  for (size_t l = 0; l < line_starts.size(); ++l) {
    const size_t pos = line_starts[l];
    const size_t end = l + 1 < line_starts.size() ? line_starts[l + 1] - 1 : text.size();
    std::vector<Span> spans{
        Span{.text = lines.empty() ? "\u2192 " : "  ", .style = Style{.add = modifier::kBold | modifier::kDim}}};
    size_t at = pos;
    for (size_t k = first[l]; k < first[l + 1]; ++k) {
      const auto& m = mentions[order[k]];
      if (m.start < at || m.end > end || m.start >= m.end) continue;
      if (text.substr(m.start, 1) != "/" || text.substr(m.start + 1, m.end - m.start - 1) != m.name) continue;
      if (m.start > at) spans.push_back(Span{.text = std::string(text.substr(at, m.start - at)), .style = {}});
      spans.push_back(Span{.text = std::string(text.substr(m.start, m.end - m.start)), .style = accent});
      at = m.end;
    }
    if (end > at) spans.push_back(Span{.text = std::string(text.substr(at, end - at)), .style = {}});
    lines.push_back(Line(std::move(spans), base));
  }
  return lines;
}

std::vector<Line> user_submit_lines_with_skill_mentions(std::string_view text,
                                                        const std::vector<SkillMention>& mentions) {
  return skill_mention_spans(text, mentions, Style{.bg = theme::palette().user_shade});
}

}  // namespace dovek_tui::tail
