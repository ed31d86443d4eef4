#pragma once

// Styled lines wrapped to a width without breaking links: a line with no URL-like word gets the
// ordinary word wrap; a line of links and decoration only is wrapped without breaking any word;
// a line mixing links with words keeps the links whole and may still break the other words.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/custom_terminal/url_like.h"
#include "dovek-tui/text/wrap.h"

namespace dovek_tui::custom_terminal::wrapping {

using buffer::Line;
using buffer::Span;
using buffer::Style;

struct WrapOptions {
  size_t width = 0;
  Line initial_indent;
  Line subsequent_indent;
  bool break_words = true;
  text::LineEnding line_ending = text::LineEnding::Lf;
  text::WrapAlgorithm wrap_algorithm = text::WrapAlgorithm::OptimalFit;
  text::Penalties penalties;
  text::WordSeparator word_separator = text::WordSeparator::UnicodeBreakProperties;
  text::WordSplitter word_splitter = text::WordSplitter::HyphenSplitter;
};

// One word of a mixed line: its bytes in the flattened text, and whether it is a link.
struct MixedUrlWord {
  size_t start = 0;
  size_t end = 0;
  bool is_url = false;
};

// A line's span texts joined, with each span's byte range and style.
struct FlatLine {
  std::string text;
  struct Piece {
    size_t start, end;
    Style style;
  };
  std::vector<Piece> spans;
};
FlatLine flatten(const Line& line);

// The parts of the line's spans inside [start, end) of its flattened text, each with its span's
// style; the line keeps the source's style and alignment.
Line slice_line(const Line& line, const FlatLine& flat, size_t start, size_t end);

bool line_contains_url_like(const Line& line);
bool line_has_mixed_url_and_non_url_tokens(const Line& line);

std::vector<Line> word_wrap_line(const Line& line, const WrapOptions& options);
std::vector<Line> adaptive_wrap_line(const Line& line, const WrapOptions& options);

// The rows the mixed wrap gives a text that grows at its end, as a streamed line does: its first
// `frozen` bytes stay the same from call to call, and the words that a blank within them ends
// are placed once, so a call costs the new text, the last word and the rows asked for. The widths
// stay those of the first call.
class GrowingMixedWrap {
 public:
  GrowingMixedWrap();
  ~GrowingMixedWrap();
  struct Rows {
    std::vector<std::pair<size_t, size_t>> ranges;  // the last rows' byte ranges
    size_t first_index = 0;                         // the index of the first of them among all rows
  };
  // Nothing when the text is not a line of links and other words.
  std::optional<Rows> last(std::string_view text, size_t frozen, size_t first_width, size_t rest_width, size_t count);
  // Whether the text of the last call to `last` was found to be links and decoration alone, which
  // the adaptive wrap lays out as whole words at spaces.
  bool links_alone() const { return links_alone_; }

 private:
  struct Placing;
  std::unique_ptr<Placing> placing_;
  std::vector<std::pair<size_t, size_t>> ranges_;
  size_t token_at_ = 0, word_at_ = 0;
  bool url_ = false, word_ = false;
  bool links_alone_ = false;
};

}  // namespace dovek_tui::custom_terminal::wrapping

namespace dovek_tui::custom_terminal::line_utils {

// A copy that owns its texts (every line here does: the copy is the same line).
inline buffer::Line line_to_static(const buffer::Line& line) { return line; }

}  // namespace dovek_tui::custom_terminal::line_utils
