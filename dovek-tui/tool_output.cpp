/*
 * Holds separate helpers for tool output. HeadTail fills its head first and then sends all further
 * bytes to a tail trimmed from the front, and join_head_and_tail puts the two back in order. Line
 * drawing writes the text first and lays the links over the cells afterwards.
 */
#include "dovek-tui/tool_output.h"

#include <algorithm>
#include <limits>

#include "dovek-tui/custom_terminal/terminal.h"
#include "text/utf8.h"

namespace dovek_tui::tool_output {

void HeadTail::push(std::string_view text) {
  // The head closes for good once anything has gone past it; otherwise a later short piece could
  // fit there and end up before earlier text.
  if (tail.empty() && omitted == 0) {
    const size_t room = head.size() >= kHeadTailBytes ? 0 : kHeadTailBytes - head.size();
    std::string_view fits = dovek_text::utf8_prefix(text, room);
    head.append(fits);
    if (fits.size() == text.size()) return;
    text.remove_prefix(fits.size());
  }
  tail.append(text);
  if (tail.size() > kHeadTailBytes) {
    // The cut moves up to a character start, so the tail can end below the limit: 5042 bytes
    // opening with a two-byte character are cut at 2, not 1, leaving 5040.
    const size_t cut = dovek_text::ceil_char_boundary(tail, tail.size() - kHeadTailBytes);
    tail.erase(0, cut);
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    omitted = omitted > max - cut ? max : omitted + cut;
  }
}

std::string join_head_and_tail(const HeadTail& capture) {
  std::string out = capture.head;
  if (capture.omitted > 0) out += "... " + std::to_string(capture.omitted) + " bytes omitted ...";
  out += capture.tail;
  return out;
}

void set_line_with_links(const LinkedLine& line, custom_terminal::buffer::Buffer& buffer, uint16_t x, uint16_t y,
                         uint16_t width, bool hyperlinks_enabled) {
  const auto& area = buffer.area();
  if (y < area.y || y >= area.bottom()) return;
  buffer.set_line(x, y, line.line, width);
  if (!hyperlinks_enabled) return;
  for (const auto& link : line.links) {
    if (link.start >= width) continue;
    // The sums are 32-bit so a large x cannot wrap. With x = 2, start = 4, a link width of 6 and a
    // line width of 8, the link covers columns 6 up to but not including 10.
    const uint32_t from = uint32_t{x} + link.start;
    const uint32_t to =
        std::min<uint32_t>(uint32_t{x} + std::min<uint32_t>(uint32_t{link.start} + link.width, width), 0xFFFF);
    if (from >= to) continue;
    // A target with a control character is refused whole and the cells stay plain.
    (void)custom_terminal::buffer::paint_hyperlink(buffer, y, static_cast<uint16_t>(from), static_cast<uint16_t>(to),
                                                   link.target);
  }
}

void set_line_with_links(const LinkedLine& line, custom_terminal::buffer::Buffer& buffer, uint16_t x, uint16_t y,
                         uint16_t width) {
  set_line_with_links(line, buffer, x, y, width, custom_terminal::terminal::terminal_supports_hyperlinks());
}

dovek_formats::json::Value tool_arguments(std::string_view text) {
  auto parsed = dovek_formats::json::parse(text);
  if (parsed) return std::move(*parsed);
  return dovek_formats::json::Value(std::string(text));
}

}  // namespace dovek_tui::tool_output
