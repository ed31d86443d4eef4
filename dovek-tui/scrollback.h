#pragma once

// Transcript lines laid out for a width when they go to the scrollback or the transcript view:
// tables laid out, tool outputs shortened to a preview with a hint, rules widened, prefixed lines
// wrapped with a hanging indent. Cells are built without regard to the width; this is where the
// width enters.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/custom_terminal/wrapping.h"
#include "dovek-tui/text/wrap.h"

namespace dovek_tui::scrollback {

using custom_terminal::buffer::Buffer;
using custom_terminal::buffer::Line;

// `scrollback`: the lines go to the terminal's scrollback (tool outputs are previewed), not to
// the transcript view.
std::vector<Line> render_cell_lines(const std::vector<Line>& lines, uint16_t width, bool scrollback);

// The last rows that render_cell_lines gives for one line of two spans, a prefix ("• " or two
// spaces) and a text, both unstyled under a line style, while the text grows at its end, as a
// streamed reply's unfinished line does: the breaks that later text cannot move are kept from
// call to call, so a call costs the new text and the rows asked for, not the whole line. Nothing
// is returned where the whole line must be laid out (one that fits its row, or whose list
// marker stands far in).
class GrowingLineRows {
 public:
  // The text is `head` and then `tail`; its first `frozen` bytes stay the same in later calls,
  // and up to the frozen bytes of the last call it is that call's text, unless the prefix, the
  // line style, the width or the count changed.
  std::optional<std::vector<Line>> last_rows(std::string_view prefix, std::string_view head, std::string_view tail,
                                             size_t frozen, const custom_terminal::buffer::Style& line_style,
                                             uint16_t width, size_t count);
  // A styled piece of the text: its end (byte offset in the text) and its style.
  struct Piece {
    size_t end;
    custom_terminal::buffer::Style style;
  };
  // As above for a text of several styled spans: `frozen_pieces` then `tail_pieces`, in order,
  // cover the text; the frozen ones lie within the frozen bytes.
  std::optional<std::vector<Line>> last_rows(std::string_view prefix, std::string_view head, std::string_view tail,
                                             size_t frozen, std::span<const Piece> frozen_pieces,
                                             std::span<const Piece> tail_pieces, uint16_t width, size_t count);
  void reset();

 private:
  // What is known of the words of the text as far as it was looked at: words before `checked`
  // hold no link; the last word's start and end, whether it holds "/", "?" or "#", and where it
  // begins after its opening punctuation.
  struct LinkScan {
    size_t checked = 0;
    bool link = false;
    size_t word_start = 0, word_end = 0;
    bool slash = false;
    size_t front = std::string_view::npos;
  };
  static void scan_links(LinkScan& scan, std::string_view flat);
  std::optional<std::vector<Line>> rows_of(std::string_view prefix, std::string_view head, std::string_view tail,
                                           size_t frozen, const custom_terminal::buffer::Style& line_style,
                                           std::span<const Piece> frozen_pieces, std::span<const Piece> tail_pieces,
                                           uint16_t width, size_t count);
  static std::optional<size_t> hanging_indent_of(std::string_view text);

  std::string prefix_;
  uint16_t width_ = 0;
  size_t count_ = 0;
  custom_terminal::buffer::Style style_{};
  std::string flat_;   // the prefix and the text
  size_t frozen_ = 0;  // bytes of the flat text that stay
  LinkScan links_;     // of the frozen bytes
  size_t indent_ = 2;  // of the rows after the first
  // The rows after the first, wrapped from where the first row ends; the first row of a growing
  // text may end at one place and then at another and back, so the wraps from the last few places
  // are kept, the latest first, each brought up to the text when its place comes again.
  struct Rest {
    size_t at;
    text::GrowingWrap wrap;
  };
  static constexpr size_t kRests = 4;
  struct Wraps {
    std::optional<text::GrowingWrap> first;
    std::vector<Rest> rests;
  };
  // Of a text without links, and of one of links and decoration alone, which is wrapped at spaces
  // without breaking a word: the last word decides between that and a line of links and other words
  // again and again as it grows, so each way keeps what it found.
  Wraps words_, links_alone_;
  std::optional<custom_terminal::wrapping::GrowingMixedWrap> mixed_;  // a line with links
  // The first row's end and the last rows after it at the width, by `wraps` with `settings`.
  std::optional<std::vector<text::ByteRange>> wrapped_rows(Wraps& wraps, const text::WrapSettings& settings,
                                                           size_t width, size_t count, size_t& first_end);
};

namespace output_preview {
// A tool-output block of `block` lines at the width: at most two rows of it and a hint of the
// lines left out.
std::vector<Line> preview(const std::vector<Line>& block, uint16_t width);
// The cut index moved past the tool-output block it falls into, so that a block is never split.
size_t preview_block_end(const std::vector<Line>& lines, size_t count, size_t cut);
}  // namespace output_preview

namespace covered {
// The rows the terminal shows for the line at `width` columns, each a buffer one row high.
std::vector<Buffer> physical_rows(const Line& line, uint16_t width);
}  // namespace covered

}  // namespace dovek_tui::scrollback

namespace dovek_tui::commit {

// A user message's lines on the user shade, with one shaded row above and below.
void pad_user_block(std::vector<custom_terminal::buffer::Line>& lines);

}  // namespace dovek_tui::commit
