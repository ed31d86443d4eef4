#include "dovek-tui/status/snapshot.h"

#include <utility>

namespace dovek_tui::status {

using custom_terminal::buffer::Line;
using custom_terminal::buffer::Named;
using custom_terminal::buffer::Span;
using custom_terminal::buffer::Style;
namespace modifier = custom_terminal::buffer::modifier;

Line snapshot_row(std::string_view label, std::string_view value) {
  return Line({
      Span{.text = "  ", .style = {}},
      Span{.text = std::string(label) + ":", .style = Style{.fg = Named::DarkGray, .add = modifier::kBold}},
      Span{.text = " ", .style = {}},
      Span{.text = std::string(value), .style = {}},
  });
}

std::vector<Line> render_status_snapshot(const StatusSnapshot& s) {
  const std::pair<std::string_view, const std::string*> rows[] = {
      {"Model", &s.model},
      {"Session", &s.session},
      {"Title", &s.title},
      {"Connection", &s.connection},
      {"Remote control", &s.remote_control},
      {"Working dir", &s.working_dir},
      {"Git branch", &s.git_branch},
      {"Plan mode", &s.plan_mode},
      {"Reasoning effort", &s.reasoning_effort},
      {"Requested speed", &s.requested_speed},
      {"Last effective speed", &s.last_effective_speed},
      {"Last prompt tokens", &s.last_prompt_tokens},
      {"Registered tools", &s.registered_tools},
      {"Background shells", &s.background_shells},
      {"Updater", &s.updater},
      {"Memory use", &s.memory_use},
      {"Memory generation", &s.memory_generation},
      {"Memory project", &s.memory_project},
      {"Memory pending", &s.memory_pending},
      {"Memory last consolidation", &s.memory_last_consolidation},
      {"Memory last error", &s.memory_last_error},
  };
  std::vector<Line> lines;
  lines.reserve(std::size(rows) + 1);
  lines.push_back(Line({Span{.text = "\u2022 Status", .style = Style{.fg = Named::Cyan, .add = modifier::kBold}}}));
  for (const auto& [label, value] : rows) lines.push_back(snapshot_row(label, *value));
  return lines;
}

std::string format_effort(int32_t code) {
  static constexpr std::string_view kNames[] = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};
  if (code == -1) return "server default";
  if (code < 1) return "unspecified";
  return std::string(kNames[code >= 7 ? 6 : code - 1]);
}

std::string format_speed(int32_t code) {
  static constexpr std::string_view kNames[] = {"unspecified", "standard", "fast", "ultra_fast"};
  if (code < 0 || code > 3) return "unspecified";
  return std::string(kNames[code]);
}

}  // namespace dovek_tui::status
