#pragma once

// Terminal columns, user-perceived characters (grapheme clusters) and line-break opportunities of
// UTF-8 text. Text that is plain ASCII, or Latin below the combining marks, is measured without
// ICU; anything else opens ICU on first use. Ill-formed bytes count as U+FFFD, one column each.

#include <cstddef>
#include <string_view>
#include <vector>

struct UBreakIterator;

namespace dovek_tui::text {

// Columns of one character: 0 for controls (C0, DEL, C1), combining and enclosing marks, format
// characters and the Hangul medial and final jamo; 2 for East Asian wide and fullwidth characters
// and emoji shown as pictures; 1 for every other.
int char_width(char32_t c);

// Columns of one grapheme cluster: its widest character, and 2 for an emoji base followed by the
// picture selector U+FE0F.
size_t grapheme_width(std::string_view grapheme);

// Columns of a text: the sum of its graphemes' widths; a terminal escape sequence in it counts none.
size_t display_width(std::string_view text);

// The grapheme clusters of a text, in order, as views into it:
//   for (GraphemeIterator it(text); auto g = it.next();) ...
// The text must outlive the iterator.
class GraphemeIterator {
 public:
  explicit GraphemeIterator(std::string_view text);
  GraphemeIterator(const GraphemeIterator&) = delete;
  GraphemeIterator& operator=(const GraphemeIterator&) = delete;
  ~GraphemeIterator();

  // The next grapheme; an empty view once the text is used up.
  std::string_view next();
  // Byte offset where the next grapheme starts.
  size_t position() const { return pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool ascii_;
  // None for ASCII text, for characters that are graphemes of their own, or when ICU refused the
  // text.
  UBreakIterator* icu_ = nullptr;
};

// All graphemes at once.
std::vector<std::string_view> graphemes(std::string_view text);

// A place where a line may end: the byte offset of the text after it, and whether the line must
// end there (after a line feed, carriage return or other hard break).
struct LineBreak {
  size_t offset;
  bool mandatory;
};

// The line-break opportunities of a text by the Unicode line-breaking rules, in order; the end of
// a non-empty text is always the last.
std::vector<LineBreak> line_breaks(std::string_view text);

}  // namespace dovek_tui::text
