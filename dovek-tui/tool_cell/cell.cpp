#include "dovek-tui/tool_cell/cell.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "dovek-tui/display/tool_calls.h"
#include "dovek-tui/display/user_input.h"
#include "dovek-tui/helpers.h"
#include "dovek-tui/stage/text.h"
#include "dovek-tui/style.h"
#include "dovek-tui/theme.h"
#include "dovek-tui/tool_cell/browser.h"
#include "dovek-tui/tool_cell/output.h"
#include "dovek-tui/tool_cell/shell_line.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_tui::tool_cell {

namespace {

namespace modifier = custom_terminal::buffer::modifier;
using custom_terminal::buffer::Color;
using custom_terminal::buffer::Indexed;
using custom_terminal::buffer::Named;

constexpr size_t kHighlightLimit = 1024;

const Style kDim{.add = modifier::kDim};
const Style kRedBold{.fg = Color{Named::Red}, .add = modifier::kBold};

Span span(std::string_view text, const Style& style = {}) { return Span{.text = std::string(text), .style = style}; }

const Value* string_arg(const Value& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  const Value* v = arguments.find(key);
  return v != nullptr && v->is_string() ? v : nullptr;
}

// The argument when it is a string (empty allowed), else none.
std::optional<std::string> any_string(const Value& arguments, std::string_view key) {
  const Value* v = string_arg(arguments, key);
  if (v == nullptr) return std::nullopt;
  return v->as_string();
}

std::optional<std::string> nonempty_string(const Value& arguments, std::string_view key) {
  auto s = any_string(arguments, key);
  if (s && s->empty()) return std::nullopt;
  return s;
}

// The "path" argument when it says more than ".".
std::optional<std::string> scope_path(const Value& arguments) {
  auto p = nonempty_string(arguments, "path");
  if (p && *p == ".") return std::nullopt;
  return p;
}

std::string quoted_pattern(const Value& arguments) {
  return "\"" + any_string(arguments, "pattern").value_or("<unknown>") + "\"";
}

std::string list_target(const Value& arguments) { return any_string(arguments, "path").value_or("."); }

std::string read_target(const Value& arguments) {
  if (auto c = nonempty_string(arguments, "command")) return *c;
  return nonempty_string(arguments, "path").value_or("<unknown>");
}

Line header(bool succeeded, std::string_view text) {
  return Line({status_glyph(succeeded), span(text, succeeded ? accent_bold() : kRedBold)});
}

void append(std::vector<Line>& out, std::vector<Line> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

std::vector<Line> failed_read_cell(std::string_view name, const Value& arguments,
                                   const std::vector<std::string>& output) {
  std::string text;
  if (name == "find") {
    text = "Find " + find_target(arguments);
  } else if (name == "grep") {
    text = "Search " + quoted_pattern(arguments);
    if (auto p = scope_path(arguments)) text += " in " + *p;
  } else if (name == "list_dir") {
    text = "List " + list_target(arguments);
  } else if (name == "read_file") {
    text = "Read " + read_target(arguments);
  } else {
    text = "View " + nonempty_string(arguments, "path").value_or("<unknown>");
  }
  std::vector<Line> out{Line({status_glyph(false), span(text, kRedBold)})};
  append(out, render_output_block(output));
  return out;
}

std::string counts_text(uint64_t added, uint64_t removed) {
  return " (+" + std::to_string(added) + " -" + std::to_string(removed) + ")";
}

std::string_view change_verb(dovek_tui::display::patch::ChangeKind kind) {
  using dovek_tui::display::patch::ChangeKind;
  switch (kind) {
    case ChangeKind::Added:
      return "Added ";
    case ChangeKind::Modified:
      return "Edited ";
    case ChangeKind::Deleted:
      return "Deleted ";
    case ChangeKind::Renamed:
      return "Renamed ";
  }
  return "Edited ";
}

std::vector<Line> patch_cell(const std::vector<std::string>& output, bool succeeded) {
  if (!succeeded) {
    std::vector<Line> out{Line({status_glyph(false), span("Failed to apply patch", kRedBold)})};
    append(out, render_output_block(output));
    return out;
  }
  std::vector<dovek_tui::display::patch::PatchChunk> chunks;
  for (const auto& line : output)
    if (auto chunk = dovek_tui::display::patch::parse_chunk(line)) chunks.push_back(std::move(*chunk));
  if (chunks.empty()) return {header(true, "Apply patch (no changes)")};
  std::vector<Line> out;
  if (chunks.size() == 1) {
    const auto& c = chunks.front();
    Line h({status_glyph(true), span(change_verb(c.kind), accent_bold()), span(c.path)});
    if (c.counts) h.spans.push_back(span(counts_text(c.counts->first, c.counts->second), kDim));
    out.push_back(std::move(h));
    append(out, render_diff_lines(c.lines));
    return out;
  }
  uint64_t added = 0, removed = 0;
  for (const auto& c : chunks) {
    if (!c.counts) continue;
    added += c.counts->first;
    removed += c.counts->second;
  }
  out.push_back(Line({status_glyph(true), span("Edited " + std::to_string(chunks.size()) + " files", accent_bold()),
                      span(counts_text(added, removed), kDim)}));
  for (const auto& c : chunks) {
    Line l({span("  \u2514 ", kDim), span(c.path)});
    if (c.counts) l.spans.push_back(span(counts_text(c.counts->first, c.counts->second), kDim));
    out.push_back(std::move(l));
    append(out, render_diff_lines(c.lines));
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += sep;
    out += lines[i];
  }
  return out;
}

std::vector<Line> input_cell(const Value& arguments, const std::vector<std::string>& output, bool succeeded) {
  if (!succeeded) return render_generic_cell("request_user_input", output, false);
  namespace recorded = dovek_tui::display::user_input::recorded;
  const auto questions = recorded::questions(arguments);
  const auto answers = recorded::answers(joined(output, "\n"));
  const size_t total = questions ? questions->questions.size() : 0;
  size_t answered = 0;
  if (answers)
    for (const auto& [id, a] : answers->answers)
      if (!a.answers.empty()) ++answered;
  answered = std::min(answered, total);
  std::vector<Line> out{
      Line({status_glyph(true), span("Requested input", accent_bold()),
            span(" (" + std::to_string(answered) + "/" + std::to_string(total) + " answered)", kDim)})};
  if (!questions) {
    append(out, render_output_block(output));
    return out;
  }
  for (const auto& q : questions->questions) {
    out.push_back(
        Line({span("  \u2514 ", kDim), span(collapse_whitespace(q.header) + ": ", Style{.add = modifier::kBold}),
              span(collapse_whitespace(q.question))}));
    std::string answer;
    if (answers) {
      if (auto it = answers->answers.find(q.id); it != answers->answers.end())
        answer = collapse_whitespace(joined(it->second.answers, "; "));
    }
    if (answer.empty()) answer = "<unanswered>";
    out.push_back(Line({span("    "), span("answer: " + answer, kDim)}));
  }
  return out;
}

struct Label {
  std::string_view name;
  std::string_view label;
};
constexpr Label kLabels[] = {
    {"web_run", "Browse web"},
    {"web_fetch", "Fetch web page"},
    {"web_search", "Search web"},
    {"tool_call", "Call tool"},
    {"tool_search", "Search tools"},
    {"shell_wait", "Wait for command"},
    {"shell_stop", "Stop command"},
    {"write_stdin", "Send input"},
    {"read_skill", "Load skill"},
    {"get_goal", "Read goal"},
    {"create_goal", "Create goal"},
    {"update_goal", "Update goal"},
    {"update_plan", "Update plan"},
    {"megaplan", "Create remote plan"},
    {"megareview", "Review code"},
    {"memory_get", "Read memory"},
    {"memory_add", "Add memory"},
    {"memory_search", "Search memory"},
    {"memory_delete", "Delete memory"},
    {"spawn_agent", "Start agent"},
    {"wait_agent", "Wait for agent"},
    {"list_agents", "List agents"},
    {"interrupt_agent", "Interrupt agent"},
    {"send_message", "Send message"},
    {"followup_task", "Send follow-up task"},
    {"automation_update", "Update automation"},
    {"request_user_input", "Request input"},
};

}  // namespace

Span status_glyph(bool succeeded) {
  return succeeded ? Span{.text = "\u2022 ", .style = Style{.fg = Color{Named::Green}, .add = modifier::kBold}}
                   : Span{.text = "\u2718 ", .style = kRedBold};
}

Style accent_bold() { return Style{.fg = theme::palette().accent, .add = modifier::kBold}; }

std::vector<Line> render_tool_cell_for_surface(ToolSurface surface, std::string_view name, const Value& arguments,
                                               const std::vector<std::string>& output, bool succeeded) {
  const auto call = dovek_tui::display::tool_calls::effective_tool_call(name, arguments);
  const Value& args = *call.arguments;
  if (surface == kSurfaceBrowser) return render_browser_cell(call.name, args, output, succeeded);
  if (surface >= kSurfaceComputer) return render_generic_cell("computer", output, succeeded);
  if (call.name == "shell") {
    const std::string command = any_string(args, "command").value_or("<unknown>");
    return output_lines(command, output, succeeded, succeeded ? "Ran " : "Shell tool failed: ");
  }
  if (is_read_shape(call.name)) {
    if (!succeeded) return failed_read_cell(call.name, args, output);
    return {explored_child_line(*read_shape_summary(call.name, args))};
  }
  if (call.name == "apply_patch") return patch_cell(output, succeeded);
  if (call.name == "request_user_input") return input_cell(args, output, succeeded);
  return render_generic_cell(call.name, output, succeeded);
}

std::string surface_label(std::string_view name) {
  if (auto split = dovek_tui::display::tool_calls::split_namespaced(name))
    return humanize_tool_name(split->server) + ": " + humanize_tool_name(split->tool);
  for (const auto& l : kLabels)
    if (l.name == name) return std::string(l.label);
  return humanize_tool_name(name);
}

std::string humanize_tool_name(std::string_view text) {
  std::string out;
  bool pending = false;
  for (char c : text) {
    if (c == '_' || c == '-') {
      if (!out.empty()) pending = true;
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
  if (out.empty()) return "Tool";
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = dovek_text::ascii_upper(out[0]);
  return out;
}

std::vector<Line> render_generic_cell(std::string_view name, const std::vector<std::string>& output, bool succeeded) {
  const std::string label = surface_label(name);
  std::vector<Line> out{header(succeeded, succeeded ? label : "Failed: " + label)};
  append(out, render_output_block(output));
  return out;
}

std::vector<Line> output_lines(std::string_view command, const std::vector<std::string>& output, bool succeeded,
                               std::string_view label) {
  std::string normalised;
  normalised.reserve(command.size());
  for (size_t i = 0; i < command.size(); ++i) {
    if (command[i] == '\r') {
      normalised += '\n';
      if (i + 1 < command.size() && command[i + 1] == '\n') ++i;
    } else {
      normalised += command[i];
    }
  }
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < normalised.size();) {
    const size_t nl = normalised.find('\n', pos);
    if (nl == std::string::npos) {
      lines.push_back(std::string_view(normalised).substr(pos));
      break;
    }
    lines.push_back(std::string_view(normalised).substr(pos, nl - pos));
    pos = nl + 1;
  }
  const bool highlight = normalised.size() <= kHighlightLimit;
  std::vector<Line> out;
  Line head({status_glyph(succeeded), span(dovek_text::trim_end_chars(label, " \t\n\r\v\f"), accent_bold()),
             span(" ", accent_bold())});
  if (!lines.empty())
    for (auto& s : shell_line_spans(lines[0], highlight)) head.spans.push_back(std::move(s));
  out.push_back(std::move(head));
  for (size_t i = 1; i < lines.size(); ++i) {
    Line l({span("  \u2502 ", kDim)});
    for (auto& s : shell_line_spans(lines[i], highlight)) l.spans.push_back(std::move(s));
    out.push_back(std::move(l));
  }
  append(out, render_output_block(output));
  return out;
}

std::vector<Line> render_output_block(const std::vector<std::string>& output) {
  std::vector<Line> out;
  out.reserve(output.size());
  for (size_t i = 0; i < output.size(); ++i) out.push_back(output::output_line(i == 0, output[i], kDim));
  return out;
}

bool is_read_shape(std::string_view name) {
  return name == "find" || name == "grep" || name == "list_dir" || name == "read_file" || name == "view_image";
}

std::optional<Line> read_shape_summary(std::string_view name, const Value& arguments) {
  if (name == "find") return render_find_summary(arguments);
  if (name == "grep") return render_grep_summary(arguments);
  if (name == "list_dir") return render_list_summary(arguments);
  if (name == "read_file") return render_read_summary(arguments);
  if (name == "view_image")
    return Line({span("View ", accent_bold()), span(any_string(arguments, "path").value_or("<unknown>"), kDim)});
  return std::nullopt;
}

Line render_find_summary(const Value& arguments) {
  return Line({span("Find ", accent_bold()), span(find_target(arguments))});
}

Line render_grep_summary(const Value& arguments) {
  Line l({span("Search ", accent_bold()), span(quoted_pattern(arguments))});
  if (auto p = scope_path(arguments)) l.spans.push_back(span(" in " + *p, kDim));
  return l;
}

Line render_list_summary(const Value& arguments) {
  return Line({span("List ", accent_bold()), span(list_target(arguments), kDim)});
}

Line render_read_summary(const Value& arguments) {
  return Line({span("Read ", accent_bold()), span(read_target(arguments), kDim)});
}

std::string find_target(const Value& arguments) {
  const auto pattern = nonempty_string(arguments, "pattern");
  const auto glob = nonempty_string(arguments, "glob");
  std::string target;
  if (pattern && glob) target = "\"" + *pattern + "\" (" + *glob + ")";
  else if (glob) target = *glob;
  else if (pattern) target = "\"" + *pattern + "\"";
  else target = "files";
  if (auto p = scope_path(arguments)) target += " in " + *p;
  return target;
}

Line explored_child_line(const Line& line) {
  Line out({span("  \u2514 ", kDim)});
  out.spans.insert(out.spans.end(), line.spans.begin(), line.spans.end());
  return out;
}

std::vector<Line> render_diff_lines(const std::vector<dovek_tui::display::patch::DiffLine>& rows) {
  using dovek_tui::display::patch::DiffLineKind;
  std::vector<Line> out;
  if (rows.empty()) return out;
  uint64_t largest = 0;
  for (const auto& r : rows) largest = std::max(largest, r.line_number);
  const size_t width = std::to_string(largest).size();
  const auto& pal = theme::palette();
  for (const auto& r : rows) {
    std::string number = std::to_string(r.line_number);
    number.insert(0, width - number.size(), ' ');
    std::string text = r.text;
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    const char* sign = r.kind == DiffLineKind::Added ? "+ " : r.kind == DiffLineKind::Removed ? "- " : "  ";
    Style line_style;
    if (r.kind == DiffLineKind::Added) line_style.bg = pal.diff_added;
    if (r.kind == DiffLineKind::Removed) line_style.bg = pal.diff_removed;
    out.push_back(Line({span("    "), span(number + " ", Style{.fg = Color{Named::DarkGray}}), span(sign), span(text)},
                       line_style));
  }
  return out;
}

Line exploring_header_line(std::optional<std::chrono::nanoseconds> elapsed) {
  static constexpr std::string_view kWord = "Exploring";
  const Style grey{.fg = Color{Indexed{244}}};
  Line l({span("\u2022 ", grey)});
  double centre = 0;
  if (elapsed) {
    const double t = std::chrono::duration<double>(*elapsed).count();
    centre = std::fmod(t, 2.0) / 2.0 * 29.0;
  }
  for (size_t i = 0; i < kWord.size(); ++i) {
    uint8_t index = 244;
    if (elapsed) {
      const double d = std::abs(static_cast<double>(i) + 10.0 - centre);
      if (d <= 5.0) {
        const double b = (std::cos(d * std::numbers::pi / 5.0) + 1.0) / 2.0;
        int g = 0;
        while (g < 8 && b >= static_cast<double>(g + 1) / 8.0) ++g;
        index = static_cast<uint8_t>(244 + g);
      }
    }
    l.spans.push_back(span(kWord.substr(i, 1), Style{.fg = Color{Indexed{index}}}));
  }
  return l;
}

Line attachment_line(size_t index, std::string_view mime, std::optional<std::string_view> name, uint64_t bytes) {
  std::string label;
  if (mime == "image/png" || mime == "image/gif" || mime == "image/jpeg" || mime == "image/webp")
    label = "[Image #" + std::to_string(index) + "]";
  else label = stage::replace_control_chars(name.value_or("Document"));
  return Line(
      {span("  \u2022 " + label + " (" + std::string(mime) + ", " + std::to_string(bytes / 1024) + " KB)", kDim)});
}

std::vector<Line> wrapped_styled_lines(std::string_view text, size_t width, const Style& style) {
  std::vector<Line> out;
  helpers::push_wrapped(out, width, text, style);
  return out;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  size_t chars = 0;
  bool in_run = false;
  for (size_t i = 0; i < text.size() && chars < 240;) {
    const auto d = dovek_text::decode(text, i);
    const bool blank = d.c < 0x20 || (d.c >= 0x7F && d.c <= 0x9F) || dovek_text::is_white_space(d.c);
    if (blank) {
      if (!in_run) {
        out += ' ';
        ++chars;
      }
      in_run = true;
    } else {
      out.append(text.substr(i, d.len));
      ++chars;
      in_run = false;
    }
    i += d.len;
  }
  return std::string(dovek_text::trim_white_space(out));
}

}  // namespace dovek_tui::tool_cell
