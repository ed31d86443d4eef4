/*
 * Builds the live area from the tail's state at each call, keeping nothing between calls. The open
 * tools and explored reads become either one group or separate slots, each line is cut to the
 * width, and an empty line is put in front. The unfinished assistant line follows, taken from rows
 * the tail already has or else laid out here. Both parts are capped, so long output or many calls
 * cannot make the area grow without end.
 */
#include "dovek-chat/app/turn/live_activity.h"

#include <algorithm>

#include "dovek-chat/app/drawing/render.h"
#include "dovek-tui/display/tool_calls.h"
#include "dovek-tui/scrollback.h"
#include "dovek-tui/tool_cell/cell.h"
#include "dovek-tui/tool_cell/line_kind.h"

namespace dovek_chat::app::turn {

using dovek_tui::custom_terminal::buffer::Line;
using dovek_tui::custom_terminal::buffer::Span;

namespace {

// Together these limit the separate slots to 3 x 3 lines plus one for the overflow count. The
// group's limit of 8 includes its header and its own count line.
constexpr size_t kSlots = 3;
constexpr size_t kSlotLines = 3;
constexpr size_t kGroupLines = 8;
// The rows of the unfinished line that the live area shows, its last ones.
constexpr size_t kPartialRows = 8;

std::vector<std::string> progress_lines(const dovek_tui::tail::OpenTool& tool) {
  return {tool.progress.begin(), tool.progress.end()};
}

// The lines of one call in flight, before they are cut to its slot.
std::vector<Line> running_lines(const dovek_tui::tail::OpenTool& tool) {
  // A call that has ended but is still listed already carries its final lines, so these are used
  // as they are and nothing is rebuilt from progress.
  if (tool.ended) return tool.lines;
  const auto output = progress_lines(tool);
  const auto call = dovek_tui::display::tool_calls::effective_tool_call(tool.name, tool.arguments);
  const auto& args = *call.arguments;
  const bool native =
      tool.surface == dovek_tui::tool_cell::kSurfaceUnspecified || tool.surface == dovek_tui::tool_cell::kSurfaceNative;
  if (native && call.name == "shell") {
    // The arguments may not be an object, or may lack a string command; either way the header
    // shows "<unknown>".
    const auto* command = args.is_object() ? args.find("command") : nullptr;
    // A call still running has not failed: it shows the glyph of success.
    return dovek_tui::tool_cell::output_lines(command && command->is_string() ? command->as_string() : "<unknown>",
                                              output,
                                              /*succeeded=*/true, "Running ");
  }
  Line header({dovek_tui::tool_cell::status_glyph(true), Span{.text = "Running ", .style = {}}});
  if (native)
    if (auto summary = dovek_tui::tool_cell::read_shape_summary(call.name, args)) {
      header.spans.insert(header.spans.end(), summary->spans.begin(), summary->spans.end());
      return {std::move(header)};
    }
  // Surfaces from kSurfaceComputer upward share one label, so this comparison relies on the order
  // of the surface values.
  const std::string label = tool.surface >= dovek_tui::tool_cell::kSurfaceComputer
                                ? std::string("Computer")
                                : dovek_tui::tool_cell::surface_label(call.name);
  header.spans.push_back(Span{.text = label, .style = dovek_tui::tool_cell::accent_bold()});
  std::vector<Line> out{std::move(header)};
  auto block = dovek_tui::tool_cell::render_output_block(output);
  out.insert(out.end(), std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
  return out;
}

// Slot i begins at index 3 * i. A call with fewer than three lines is padded by the next slot
// before that one writes its header, so headers stay at 0, 3 and 6 while output comes in. The last
// slot is not padded, and the overflow count follows it directly.
std::vector<Line> activity_lines(const std::vector<dovek_tui::tail::OpenTool>& tools) {
  std::vector<Line> out;
  const size_t shown = std::min(tools.size(), kSlots);
  for (size_t i = 0; i < shown; ++i) {
    while (out.size() < kSlotLines * i) out.emplace_back();
    auto lines = running_lines(tools[i]);
    if (lines.empty()) continue;
    out.push_back(std::move(lines.front()));
    std::vector<Line> rest;
    // Continuation lines of a long command are dropped before the tail is chosen. Otherwise a
    // command of several lines with no output yet would fill the two places meant for output.
    for (size_t j = 1; j < lines.size(); ++j)
      if (dovek_tui::tool_cell::line_kind(lines[j]) != dovek_tui::tool_cell::ToolLineKind::CommandContinuation)
        rest.push_back(std::move(lines[j]));
    // Keeps the last two: with ten lines left, `from` is 8 and the ninth and tenth are shown.
    const size_t from = rest.size() > 2 ? rest.size() - 2 : 0;
    out.insert(out.end(), std::make_move_iterator(rest.begin() + static_cast<ptrdiff_t>(from)),
               std::make_move_iterator(rest.end()));
  }
  if (tools.size() > kSlots) out.push_back(Line::raw("… +" + std::to_string(tools.size() - kSlots) + " tools"));
  return out;
}

// The header is made without an elapsed time here and replaced by the caller. Finished reads come
// first, then open calls; a failed call shows the first of its own lines in place of a summary.
std::vector<Line> group_lines(const std::vector<Line>& explored, const std::vector<dovek_tui::tail::OpenTool>& tools) {
  std::vector<Line> out{dovek_tui::tool_cell::exploring_header_line(std::nullopt)};
  for (const auto& summary : explored) out.push_back(dovek_tui::tool_cell::explored_child_line(summary));
  for (const auto& tool : tools) {
    if (!tool.ended || tool.success) {
      const auto call = dovek_tui::display::tool_calls::effective_tool_call(tool.name, tool.arguments);
      if (auto summary = dovek_tui::tool_cell::read_shape_summary(call.name, *call.arguments))
        out.push_back(dovek_tui::tool_cell::explored_child_line(*summary));
    } else if (!tool.lines.empty()) {
      out.push_back(tool.lines.front());
    }
  }
  if (out.size() > kGroupLines) {
    // One place is given up for the count line. Twelve lines are cut to 7, so 12 - 7 = 5 are
    // reported as dropped and the group ends at 8.
    const size_t dropped = out.size() - (kGroupLines - 1);
    out.resize(kGroupLines - 1);
    out.push_back(Line::raw("  … +" + std::to_string(dropped) + " activities"));
  }
  return out;
}

}  // namespace

std::vector<Line> live_activity_lines(const dovek_tui::tail::TailAccumulator& tail, uint16_t width,
                                      std::optional<std::chrono::nanoseconds> elapsed) {
  const auto& tools = tail.open_tools();
  const auto& explored = tail.explored();
  // One explored read is enough to choose the group, whatever is open. Without any, every open
  // call must be a read, and the test for open calls is needed because all_of is true for an empty
  // list.
  const bool group = !explored.empty() || (!tools.empty() && std::all_of(tools.begin(), tools.end(), [](const auto& t) {
    return dovek_tui::tool_cell::is_read_shape(
        dovek_tui::display::tool_calls::effective_tool_call(t.name, t.arguments).name);
  }));
  std::vector<Line> out;
  if (!explored.empty() || !tools.empty()) out = group ? group_lines(explored, tools) : activity_lines(tools);
  for (auto& l : out) l = drawing::render::truncate_line_to_width(std::move(l), width);
  // The header is always the first line of the group, and this must run before the empty line is
  // inserted below, or that line would be overwritten.
  if (group && !out.empty())
    out.front() = drawing::render::truncate_line_to_width(dovek_tui::tool_cell::exploring_header_line(elapsed), width);
  if (!out.empty()) out.insert(out.begin(), Line());

  const bool bullet = tail.bullet_pending();
  const std::string_view prefix = bullet ? "• " : "  ";
  // The layout gets at least one column, while the final cut still uses the real width, even when
  // it is 0.
  const uint16_t w1 = width == 0 ? 1 : width;
  // A long line streamed in many pieces is laid out from the rows of the last draw, not whole.
  if (auto rows = tail.partial_rows(prefix, w1, kPartialRows)) {
    // An empty line sets the text off from the tools, or from the transcript when it opens a
    // reply. A continued reply with no tools gets none, so it joins the text above it.
    if (bullet || !out.empty()) out.emplace_back();
    for (auto& row : *rows) out.push_back(drawing::render::truncate_line_to_width(std::move(row), width));
    return out;
  }
  auto partial = tail.partial_line();
  if (!partial) return out;
  if (bullet || !out.empty()) out.emplace_back();
  Line line = *partial;
  // The prefix goes in before wrapping, so its two columns count towards the first row's width.
  line.spans.insert(line.spans.begin(), Span{std::string(prefix), {}});
  auto display = dovek_tui::scrollback::render_cell_lines({line}, w1, /*scrollback=*/true);
  // With 11 display rows the first 3 are skipped. The prefix belongs to the first row, so it
  // scrolls away with it.
  const size_t from = display.size() > kPartialRows ? display.size() - kPartialRows : 0;
  for (size_t i = from; i < display.size(); ++i)
    out.push_back(drawing::render::truncate_line_to_width(display[i], width));
  return out;
}

}  // namespace dovek_chat::app::turn
