#pragma once

// The word wrapper under every wrapped text of the interface: it cuts a text into lines of at
// most a width, first fit or optimal fit, and returns each line as a byte range of the text, so
// that the styles of the text's pieces carry over to the lines unchanged. It never adds text: a
// word is split only where it already has a hyphen, or anywhere between graphemes when it is
// wider than a line and words may be broken.

#include <cstddef>
#include <optional>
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

// The lines of one source line that only ever grows at its end, as wrap_ranges gives them by the
// optimal fit, kept between calls: the words up to the last break that later text cannot move, and
// the least costs of the lines up to each of them, stay; only the text after that break is cut
// into words and weighed again. A break is kept only after ASCII spaces that follow no opening
// bracket or initial quotation mark and precede a letter or digit of any script, an ASCII sign
// such as "*", "<", "$" or "[", an ideograph or an initial quotation mark, where the line-break
// rules look no further back, and at a word start without spaces before it or a cut of a long
// word before a letter or symbol, a digit, a currency sign, an ideograph, a Hangul syllable or an
// em-dash, after which the line breaks as in a text that starts there.
// Of the kept words only those that the last `rows` lines can reach are held.
class GrowingWrap {
 public:
  GrowingWrap(size_t width, const WrapSettings& settings, size_t rows);
  // Brings the lines up to `text` (no line ending), which extends the text of the last call up to
  // where that call's text could still change; the first `frozen` bytes never change in later calls.
  void update(std::string_view text, size_t frozen = std::string_view::npos);
  // The end of the first line's last word.
  size_t first_end() const;
  // The last `count` lines that are not empty (fewer when there are fewer), in order; `count` at
  // most `rows`. Nothing where lines of white space alone reach back past the words held.
  std::optional<std::vector<ByteRange>> last(size_t count) const;

  struct Fragment {
    size_t start;     // byte offsets in the whole text
    size_t word_end;  // end of the word, start of its white space
    size_t end;       // end of the white space
    size_t width;     // of the word
    size_t space;     // columns of the white space
    bool hyphen;      // the word was split after a hyphen here
  };

 private:
  size_t width_;
  WrapSettings settings_;
  size_t kept_;  // settled fragments held before the last settled one
  // Fragment k is at k - base_; per fragment count k (from base_): the least cost of lines ending
  // before fragment k, where the line before it starts, and the byte where the first line of that
  // chain ends.
  size_t base_ = 0;
  std::vector<Fragment> frags_;
  std::vector<size_t> cost_, from_, first_;
  size_t settled_ = 0;  // fragments that later text cannot change
};

// The lines of a dialog's plain text at `width` columns (0 counts as 1): first fit at ASCII spaces,
// a word wider than a line broken, none split at its hyphens.
std::vector<std::string_view> plain_lines(std::string_view text, size_t width);

}  // namespace dovek_tui::text
