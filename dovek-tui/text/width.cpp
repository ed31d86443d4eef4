#include "dovek-tui/text/width.h"

#include <algorithm>

#include "dynlib/icu.h"
#include "text/terminal.h"
#include "text/utf8.h"

namespace dovek_tui::text {

namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; });
}

// A tab is drawn as one space (the cell and history writers put a space in its place), so it
// takes the column that space takes.
int ascii_width(unsigned char b) { return (b >= 0x20 && b < 0x7F) || b == '\t' ? 1 : 0; }

// A character that no grapheme rule joins to its neighbours (no mark, joiner, prepended or
// spacing mark, Hangul jamo or regional indicator): Latin text below the combining marks, general
// punctuation and currency signs, and the symbols, arrows, box drawing, shapes and braille of
// U+2100 to U+2BFF that an interface draws with.
bool own_cluster(char32_t c) { return c < 0x300 || (c >= 0x2010 && c < 0x20D0) || (c >= 0x2100 && c < 0x2C00); }

// Whether every character of `s` is a grapheme of its own (a line feed after a carriage return
// aside), so that graphemes are found without ICU.
bool own_clusters(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = dovek_text::decode(s, i);
    if (!own_cluster(d.c)) return false;
    i += d.len;
  }
  return true;
}

// Break iterators are costly to open: each thread keeps the ones it has released for the next
// text of the same kind.
class BreakPool {
 public:
  explicit BreakPool(UBreakIteratorType type) : type_(type) {}
  BreakPool(const BreakPool&) = delete;
  BreakPool& operator=(const BreakPool&) = delete;
  ~BreakPool() {
    for (auto* it : free_) dovek_dynlib::icu().ubrk_close(it);
  }

  // An iterator over `text`, or none when ICU refuses (then the caller falls back to characters).
  UBreakIterator* take(std::string_view text) {
    const auto& icu = dovek_dynlib::icu();
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* it = nullptr;
    if (!free_.empty()) {
      it = free_.back();
      free_.pop_back();
    } else {
      it = icu.ubrk_open(type_, "", nullptr, 0, &status);
      if (U_FAILURE(status)) return nullptr;
    }
    UText ut = UTEXT_INITIALIZER;
    icu.utext_openUTF8(&ut, text.data(), static_cast<int64_t>(text.size()), &status);
    // The iterator keeps a shallow copy of `ut`; the text itself must live on.
    if (U_SUCCESS(status)) icu.ubrk_setUText(it, &ut, &status);
    icu.utext_close(&ut);
    if (U_FAILURE(status)) {
      give(it);
      return nullptr;
    }
    return it;
  }

  void give(UBreakIterator* it) {
    if (free_.size() < 4) free_.push_back(it);
    else dovek_dynlib::icu().ubrk_close(it);
  }

 private:
  UBreakIteratorType type_;
  std::vector<UBreakIterator*> free_;
};

BreakPool& character_pool() {
  thread_local BreakPool pool(UBRK_CHARACTER);
  return pool;
}

BreakPool& line_pool() {
  thread_local BreakPool pool(UBRK_LINE);
  return pool;
}

}  // namespace

int char_width(char32_t c) {
  if (c == '\t') return 1;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  // Below the combining diacritical marks every printable character takes one column.
  if (c < 0x300) return 1;
  if (c >= 0x1160 && c <= 0x11FF) return 0;
  const auto& icu = dovek_dynlib::icu();
  auto cp = static_cast<UChar32>(c);
  auto type = icu.u_charType(cp);
  if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR) return 0;
  auto east_asian = icu.u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH);
  if (east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH) return 2;
  if (icu.u_hasBinaryProperty(cp, UCHAR_EMOJI_PRESENTATION)) return 2;
  return 1;
}

size_t grapheme_width(std::string_view grapheme) {
  if (grapheme.size() == 1 && static_cast<unsigned char>(grapheme[0]) < 0x80)
    return ascii_width(static_cast<unsigned char>(grapheme[0]));
  int widest = 0;
  char32_t base = 0;
  bool picture = false;
  for (size_t i = 0; i < grapheme.size();) {
    auto d = dovek_text::decode(grapheme, i);
    if (i == 0) base = d.c;
    if (d.c == 0xFE0F) picture = true;
    widest = std::max(widest, char_width(d.c));
    i += d.len;
  }
  if (picture && widest == 1 && dovek_dynlib::icu().u_hasBinaryProperty(static_cast<UChar32>(base), UCHAR_EMOJI))
    widest = 2;
  return static_cast<size_t>(widest);
}

namespace {

// ESC, or a C1 control (U+0080 to U+009F, encoded C2 80 to C2 9F), which may open a sequence.
bool has_escape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == 0x1B) return true;
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace

size_t display_width(std::string_view text) {
  if (is_ascii(text)) {
    size_t n = 0;
    bool escape = false;
    for (char b : text) {
      n += ascii_width(static_cast<unsigned char>(b));
      escape |= b == 0x1B;
    }
    if (!escape) return n;
  }
  // Escape sequences take no columns: what they carry is not shown.
  if (has_escape(text)) return display_width(dovek_text::strip_terminal_controls(text));
  // One character, or characters that are graphemes of their own: no cluster spans two
  // characters that both take columns, so the characters' widths add up without ICU.
  auto first = dovek_text::decode(text, 0);
  if (first.len == text.size()) return static_cast<size_t>(char_width(first.c));
  size_t own = 0;
  bool alone = true;
  for (size_t i = 0; i < text.size() && alone;) {
    auto d = dovek_text::decode(text, i);
    alone = own_cluster(d.c);
    own += static_cast<size_t>(char_width(d.c));
    i += d.len;
  }
  if (alone) return own;
  size_t n = 0;
  GraphemeIterator it(text);
  for (auto g = it.next(); !g.empty(); g = it.next()) n += grapheme_width(g);
  return n;
}

GraphemeIterator::GraphemeIterator(std::string_view text) : text_(text), ascii_(is_ascii(text)) {
  if (!ascii_ && !own_clusters(text)) icu_ = character_pool().take(text);
}

GraphemeIterator::~GraphemeIterator() {
  if (icu_) character_pool().give(icu_);
}

std::string_view GraphemeIterator::next() {
  if (pos_ >= text_.size()) return {};
  size_t end = 0;
  if (icu_) {
    // The iterator walks forward from its own position, which is always `pos_`.
    int32_t b = dovek_dynlib::icu().ubrk_next(icu_);
    end = b == UBRK_DONE ? text_.size() : static_cast<size_t>(b);
  } else if (!ascii_) {
    // Characters that are graphemes of their own, or a text ICU refused: one at a time.
    end = text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n'
              ? pos_ + 2
              : pos_ + dovek_text::decode(text_, pos_).len;
  } else {
    end = pos_ + (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n' ? 2 : 1);
  }
  end = std::clamp(end, pos_ + 1, text_.size());
  auto g = text_.substr(pos_, end - pos_);
  pos_ = end;
  return g;
}

std::vector<std::string_view> graphemes(std::string_view text) {
  std::vector<std::string_view> out;
  GraphemeIterator it(text);
  for (auto g = it.next(); !g.empty(); g = it.next()) out.push_back(g);
  return out;
}

std::vector<LineBreak> line_breaks(std::string_view text) {
  std::vector<LineBreak> out;
  if (text.empty()) return out;
  auto& pool = line_pool();
  UBreakIterator* it = pool.take(text);
  if (!it) return {{.offset = text.size(), .mandatory = false}};
  const auto& icu = dovek_dynlib::icu();
  icu.ubrk_first(it);
  for (int32_t b = icu.ubrk_next(it); b != UBRK_DONE; b = icu.ubrk_next(it)) {
    int32_t status = icu.ubrk_getRuleStatus(it);
    bool hard = status >= UBRK_LINE_HARD && status < UBRK_LINE_HARD_LIMIT;
    out.push_back({.offset = static_cast<size_t>(b), .mandatory = hard});
  }
  pool.give(it);
  if (out.empty() || out.back().offset != text.size()) out.push_back({.offset = text.size(), .mandatory = false});
  return out;
}

}  // namespace dovek_tui::text
