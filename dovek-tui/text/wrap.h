#pragma once

// The word wrapper under every wrapped text of the interface: it cuts a text into lines of at
// most a width, first fit or optimal fit, and returns each line as a byte range of the text, so
// that the styles of the text's pieces carry over to the lines unchanged. It never adds text: a
// word is split only where it already has a hyphen, or anywhere between graphemes when it is
// wider than a line and words may be broken.

#include <cstddef>
#include <string_view>
#include <vector>

namespace dovek_tui::text {

enum class WrapAlgorithm { FirstFit, OptimalFit };

// The costs the optimal fit weighs.
struct Penalties {
  size_t nline = 1000;                  // each line
  size_t overflow = 2500;               // each column past the width
  size_t short_last_line_fraction = 4;  // a last line shorter than width / this ...
  size_t short_last_line = 25;          // ... costs this
  size_t hyphen = 25;                   // a line that ends at a hyphen inside a word
};

enum class LineEnding { Lf, CrLf };
// Where words end: at ASCII spaces, or at the Unicode line-break opportunities.
enum class WordSeparator { AsciiSpace = 0, UnicodeBreakProperties = 1 };
// Whether a word may also be split after a hyphen it holds between two letters or digits.
enum class WordSplitter { NoHyphenation = 0, HyphenSplitter = 1 };

struct WrapSettings {
  LineEnding line_ending = LineEnding::Lf;
  bool break_words = true;
  WrapAlgorithm wrap_algorithm = WrapAlgorithm::OptimalFit;
  Penalties penalties;
  WordSeparator word_separator = WordSeparator::UnicodeBreakProperties;
  WordSplitter word_splitter = WordSplitter::HyphenSplitter;
};

struct ByteRange {
  size_t start = 0;
  size_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The lines of `text` at `width` columns (at least 1), in order; each ends before the white space
// that followed its last word. A line ending of the text ends a line and is in no range; an empty
// source line gives one empty range. An empty text gives one empty range.
std::vector<ByteRange> wrap_ranges(std::string_view text, size_t width, const WrapSettings& settings);

// The lines of a dialog's plain text at `width` columns (0 counts as 1): first fit at ASCII spaces,
// a word wider than a line broken, none split at its hyphens.
std::vector<std::string_view> plain_lines(std::string_view text, size_t width);

}  // namespace dovek_tui::text
