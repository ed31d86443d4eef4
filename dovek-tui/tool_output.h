#pragma once

// Bounded capture of a long tool output (its start and its end, with a count of what was left
// out), lines drawn with terminal hyperlinks, and tool-call arguments that are not JSON.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "formats/json_value.h"

namespace dovek_tui::tool_output {

// The most bytes kept of an output's start, and of its end.
inline constexpr size_t kHeadTailBytes = 5041;

// The first bytes of an output, then its last bytes once the first were full; both only ever hold
// whole characters.
struct HeadTail {
  std::string head{};
  std::string tail{};
  uint64_t omitted = 0;  // bytes dropped from the front of the tail, saturating

  void push(std::string_view text);
  bool empty() const { return head.empty() && tail.empty() && omitted == 0; }
};
using HeadTailCapture = HeadTail;

// head, "... {omitted} bytes omitted ..." when something was dropped, tail.
std::string join_head_and_tail(const HeadTail& capture);

// A line whose parts link to web addresses; columns are relative to the line's start.
struct Link {
  std::string target{};
  uint16_t start = 0;
  uint16_t width = 0;
};
struct LinkedLine {
  custom_terminal::buffer::Line line{};
  std::vector<Link> links{};
};

// Draws the line at (x, y) in at most `width` columns; with hyperlinks enabled every linked cell
// becomes an underlined OSC 8 link (a target holding a control character stays plain text).
void set_line_with_links(const LinkedLine& line, custom_terminal::buffer::Buffer& buffer, uint16_t x, uint16_t y,
                         uint16_t width, bool hyperlinks_enabled);
// The same with the terminal's own answer (TERM is not "dumb" or "linux").
void set_line_with_links(const LinkedLine& line, custom_terminal::buffer::Buffer& buffer, uint16_t x, uint16_t y,
                         uint16_t width);

// A tool call's arguments: the JSON they hold, or the raw text as a JSON string when they are not
// valid JSON.
dovek_formats::json::Value tool_arguments(std::string_view text);

}  // namespace dovek_tui::tool_output
