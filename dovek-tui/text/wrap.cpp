#include "dovek-tui/text/wrap.h"

#include <algorithm>
#include <limits>

#include "dovek-tui/text/width.h"
#include "dynlib/icu.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_tui::text {

namespace {

// One unbreakable piece of a line: its text, then the spaces after it.
using Fragment = GrowingWrap::Fragment;

size_t space_width(std::string_view text, size_t from, size_t to) {
  return display_width(text.substr(from, to - from));
}

bool is_space_char(char32_t c) { return c == ' ' || c == '\t' || c == 0x3000; }

// Words of one source line [from, to) at ASCII spaces, each with its following spaces. Leading
// spaces become an empty word of their own, so that they stay at the start of the first line.
void ascii_words(std::string_view text, size_t from, size_t to, std::vector<Fragment>& out) {
  size_t i = from;
  while (i < to) {
    size_t word_start = i;
    while (i < to && text[i] != ' ') ++i;
    size_t word_end = i;
    while (i < to && text[i] == ' ') ++i;
    out.push_back(
        {word_start, word_end, i, display_width(text.substr(word_start, word_end - word_start)), i - word_end, false});
  }
}

// Words at the line-break opportunities; the white space before a break belongs to the word.
void unicode_words(std::string_view text, size_t from, size_t to, std::vector<Fragment>& out) {
  auto line = text.substr(from, to - from);
  size_t start = 0;
  // Leading spaces: an empty word, as with ASCII separation.
  while (start < line.size() && line[start] == ' ') ++start;
  if (start > 0) out.push_back({from, from, from + start, 0, start, false});
  if (start == line.size()) return;
  auto rest = line.substr(start);
  size_t prev = 0;
  for (auto b : line_breaks(rest)) {
    size_t word_end = b.offset;
    // Trailing white space of the segment (ASCII space, tab, ideographic space).
    while (word_end > prev) {
      size_t k = dovek_text::floor_char_boundary(rest, word_end - 1);
      if (!is_space_char(dovek_text::decode(rest, k).c)) break;
      word_end = k;
    }
    size_t base = from + start;
    out.push_back({base + prev, base + word_end, base + b.offset, display_width(rest.substr(prev, word_end - prev)),
                   space_width(rest, word_end, b.offset), false});
    prev = b.offset;
  }
}

// Splits words after their inner hyphens ("two-three" into "two-" and "three").
void split_hyphens(std::string_view text, std::vector<Fragment>& words) {
  std::vector<Fragment> out;
  out.reserve(words.size());
  for (const auto& w : words) {
    size_t piece = w.start;
    for (size_t i = w.start + 1; i + 1 < w.word_end; ++i) {
      if (text[i] == '-' && dovek_text::is_ascii_alnum(text[i - 1]) && dovek_text::is_ascii_alnum(text[i + 1])) {
        out.push_back({piece, i + 1, i + 1, display_width(text.substr(piece, i + 1 - piece)), 0, true});
        piece = i + 1;
      }
    }
    if (piece == w.start) out.push_back(w);
    else
      out.push_back(
          {piece, w.word_end, w.end, display_width(text.substr(piece, w.word_end - piece)), w.space, w.hyphen});
  }
  words = std::move(out);
}

// Words wider than `width` cut into pieces of at most `width` columns (each at least one
// grapheme); the white space stays with the last piece.
void break_long_words(std::string_view text, size_t width, std::vector<Fragment>& words) {
  std::vector<Fragment> out;
  out.reserve(words.size());
  for (const auto& w : words) {
    if (w.width <= width) {
      out.push_back(w);
      continue;
    }
    auto word = text.substr(w.start, w.word_end - w.start);
    size_t piece = 0, piece_width = 0;
    GraphemeIterator it(word);
    for (auto g = it.next(); !g.empty(); g = it.next()) {
      size_t gw = grapheme_width(g);
      size_t at = it.position() - g.size();
      if (piece_width > 0 && piece_width + gw > width) {
        out.push_back({w.start + piece, w.start + at, w.start + at, piece_width, 0, false});
        piece = at;
        piece_width = 0;
      }
      piece_width += gw;
    }
    out.push_back({w.start + piece, w.word_end, w.end, piece_width, w.space, w.hyphen});
  }
  words = std::move(out);
}

// Line starts (indices into `frags`) by first fit.
std::vector<size_t> first_fit(const std::vector<Fragment>& frags, size_t width) {
  std::vector<size_t> starts{0};
  size_t used = 0;
  for (size_t i = 0; i < frags.size(); ++i) {
    if (used + frags[i].width > width && i > starts.back()) {
      starts.push_back(i);
      used = 0;
    }
    used += frags[i].width + frags[i].space;
  }
  return starts;
}

constexpr size_t kInf = std::numeric_limits<size_t>::max() / 4;

// The least cost of lines ending before fragment j, and where its last line starts; the last line
// of all (j == n) is weighed as such.
void weigh_line_end(const std::vector<Fragment>& frags, size_t j, size_t n, size_t width, const Penalties& p,
                    const std::vector<size_t>& cost, size_t& best, size_t& best_from) {
  best = kInf;
  best_from = 0;
  // Lines [i, j); only a single fragment may overflow, a wider line never pays off.
  size_t line = 0;
  for (size_t i = j; i-- > 0;) {
    line += frags[i].width + (i + 1 < j ? frags[i].space : 0);
    if (line > width && i + 1 < j) break;
    if (cost[i] == kInf) continue;
    size_t c = cost[i] + p.nline;
    if (line > width) {
      c += (line - width) * p.overflow;
    } else if (j < n) {
      c += (width - line) * (width - line);
    } else if (i + 1 == j && line < width / p.short_last_line_fraction) {
      c += p.short_last_line;
    }
    if (frags[j - 1].hyphen && j < n) c += p.hyphen;
    if (c < best) {
      best = c;
      best_from = i;
    }
  }
}

// Line starts by the least total cost.
std::vector<size_t> optimal_fit(const std::vector<Fragment>& frags, size_t width, const Penalties& p) {
  size_t n = frags.size();
  std::vector<size_t> cost(n + 1, kInf), from(n + 1, 0);
  cost[0] = 0;
  for (size_t j = 1; j <= n; ++j) weigh_line_end(frags, j, n, width, p, cost, cost[j], from[j]);
  std::vector<size_t> starts;
  for (size_t j = n; j > 0; j = from[j]) starts.push_back(from[j]);
  if (starts.empty()) starts.push_back(0);
  std::reverse(starts.begin(), starts.end());
  return starts;
}

std::vector<Fragment> fragments(std::string_view text, size_t from, size_t to, size_t width, const WrapSettings& s) {
  std::vector<Fragment> frags;
  if (s.word_separator == WordSeparator::AsciiSpace) ascii_words(text, from, to, frags);
  else unicode_words(text, from, to, frags);
  if (s.word_splitter == WordSplitter::HyphenSplitter) split_hyphens(text, frags);
  if (s.break_words) break_long_words(text, width, frags);
  return frags;
}

// The line-break class of the character that ends at byte `end` of the text, through the
// combining marks and joiners that take the class of the character they follow; -1 where the text
// there is not well-formed or nothing stands before the marks; `base` is set to that character.
int32_t class_before(std::string_view text, size_t end, UChar32& base) {
  const auto& icu = dovek_dynlib::icu();
  while (end > 0) {
    const size_t k = dovek_text::floor_char_boundary(text, end - 1);
    const auto d = dovek_text::decode(text, k);
    if (!d.well_formed || k + d.len != end) return -1;
    const int32_t lb = icu.u_getIntPropertyValue(static_cast<UChar32>(d.c), UCHAR_LINE_BREAK);
    if (lb != U_LB_COMBINING_MARK && lb != U_LB_ZWJ) {
      base = static_cast<UChar32>(d.c);
      return lb;
    }
    end = k;
  }
  return -1;
}

// An initial quotation mark (« “ ‘): of the line-break rules that look across spaces, none looks
// past one that follows them, nor back past one that follows the spaces before a word.
bool initial_quotation(int32_t lb, UChar32 c) {
  return lb == U_LB_QUOTATION && dovek_dynlib::icu().u_charType(c) == U_INITIAL_PUNCTUATION;
}

// A letter of an alphabet or syllabary (Thai and the other scripts broken by a dictionary
// included: spaces end the run the dictionary splits), or an ideograph: after spaces the line
// breaks before it whatever stands before them, as no line-break rule that looks back across
// spaces ends in one.
bool breaks_after_spaces(int32_t lb) {
  switch (lb) {
    case U_LB_ALPHABETIC:
    case U_LB_HEBREW_LETTER:
    case U_LB_H2:
    case U_LB_H3:
    case U_LB_JL:
    case U_LB_JV:
    case U_LB_JT:
    case U_LB_IDEOGRAPHIC:
    case U_LB_COMPLEX_CONTEXT:
      return true;
    default:
      return false;
  }
}

// A word start that no text before it can join to the word before: ASCII spaces end that word,
// no opening bracket or initial quotation mark stands before them, and an ASCII letter, digit or
// sign of a letter's or a currency's class, an opening bracket after no quotation mark, a letter of
// another script, an ideograph or an initial quotation mark follows.
bool settled_start(std::string_view text, size_t at) {
  if (at == 0 || at >= text.size() || text[at - 1] != ' ') return false;
  bool opening = false;
  if (!dovek_text::is_ascii_alnum(text[at])) {
    const auto d = dovek_text::decode(text, at);
    if (!d.well_formed) return false;
    const auto c = static_cast<UChar32>(d.c);
    const int32_t lb = dovek_dynlib::icu().u_getIntPropertyValue(c, UCHAR_LINE_BREAK);
    if (d.c < 0x80) {
      // The ASCII signs that markup is made of ("*", "_", "<", "$", "[", ...): none but an opening
      // bracket after a quotation mark is held to what stands before the spaces, and what follows
      // them breaks as a text that starts there.
      opening = lb == U_LB_OPEN_PUNCTUATION;
      if (lb != U_LB_ALPHABETIC && lb != U_LB_PREFIX_NUMERIC && lb != U_LB_POSTFIX_NUMERIC && !opening) return false;
    } else if (!breaks_after_spaces(lb) && !initial_quotation(lb, c)) {
      return false;
    }
  }
  size_t k = at - 1;
  while (k > 0 && text[k] == ' ') --k;
  const auto c = static_cast<unsigned char>(text[k]);
  if (text[k] == ' ') return false;
  if (c < 0x80) return c != '(' && c != '[' && c != '{' && !(opening && (c == '"' || c == '\''));
  UChar32 base = 0;
  const int32_t lb = class_before(text, k + 1, base);
  return lb >= 0 && lb != U_LB_OPEN_PUNCTUATION && !initial_quotation(lb, base) && !(opening && lb == U_LB_QUOTATION);
}

// A character of a line-break class that no rule looks back past, nor ahead of: every rule whose
// context holds it starts there (a letter or a symbol such as "#", "*" or "=", a digit, a
// currency sign or "\\" that may open a figure, an ideograph, a Hangul syllable or jamo, an
// em-dash), and it is no quotation mark, hyphen, space, mark or regional indicator, nor a letter
// that a dictionary splits. Whether the line breaks before it is known once it has come, and the
// line breaks after it as it does in a text that starts with it; a grapheme starts with it too.
// So does a closing bracket or parenthesis after another: the line never breaks before it, and the
// one rule that looks back past one, of figures before a sign, takes only one. So does an opening
// bracket right after an exclamation mark, as an image's mark has it, or after another.
bool starts_fresh(std::string_view text, size_t at) {
  if (dovek_text::is_ascii_alnum(text[at])) return true;
  auto closing = [](char c) { return c == ')' || c == ']' || c == '}'; };
  if (closing(text[at]) && at > 0 && closing(text[at - 1])) return true;
  // No rule that looks back past an opening bracket takes an exclamation mark or another opening
  // bracket before it.
  auto opening = [](char c) { return c == '(' || c == '[' || c == '{'; };
  if (opening(text[at]) && at > 0 && (text[at - 1] == '!' || opening(text[at - 1]))) return true;
  const auto d = dovek_text::decode(text, at);
  if (!d.well_formed) return false;
  switch (dovek_dynlib::icu().u_getIntPropertyValue(static_cast<UChar32>(d.c), UCHAR_LINE_BREAK)) {
    case U_LB_ALPHABETIC:
    case U_LB_HEBREW_LETTER:
    case U_LB_NUMERIC:
    case U_LB_IDEOGRAPHIC:
    case U_LB_BREAK_BOTH:
    case U_LB_PREFIX_NUMERIC:
    case U_LB_H2:
    case U_LB_H3:
    case U_LB_JL:
    case U_LB_JV:
    case U_LB_JT:
      return true;
    default:
      return false;
  }
}

// A word start with no space before it (after a slash, a tab, a dash, a closing bracket) or a cut
// that breaking a long word made (a path, figures between commas, words joined by no-break
// spaces, brackets never closed), before a character that starts afresh: the text from there
// splits into the same words and pieces as the whole line. After spaces a word start is settled
// as `settled_start` says.
bool settled_join(std::string_view text, const Fragment& before, size_t at) {
  if (before.hyphen || at == 0 || at >= text.size()) return false;
  const bool cut = before.space == 0 && before.word_end == at;
  if (!cut && text[at - 1] == ' ') return false;
  return starts_fresh(text, at);
}

void wrap_line(std::string_view text, size_t from, size_t to, size_t width, const WrapSettings& s,
               std::vector<ByteRange>& out) {
  std::vector<Fragment> frags = fragments(text, from, to, width, s);
  if (frags.empty()) {
    out.push_back({from, from});
    return;
  }
  auto starts =
      s.wrap_algorithm == WrapAlgorithm::FirstFit ? first_fit(frags, width) : optimal_fit(frags, width, s.penalties);
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t last = (k + 1 < starts.size() ? starts[k + 1] : frags.size()) - 1;
    out.push_back({frags[starts[k]].start, frags[last].word_end});
  }
}

}  // namespace

std::vector<ByteRange> wrap_ranges(std::string_view text, size_t width, const WrapSettings& settings) {
  width = std::max<size_t>(width, 1);
  std::vector<ByteRange> out;
  std::string_view sep = settings.line_ending == LineEnding::CrLf ? "\r\n" : "\n";
  size_t from = 0;
  while (true) {
    size_t nl = text.find(sep, from);
    size_t to = nl == std::string_view::npos ? text.size() : nl;
    wrap_line(text, from, to, width, settings, out);
    if (nl == std::string_view::npos) break;
    from = nl + sep.size();
  }
  return out;
}

GrowingWrap::GrowingWrap(size_t width, const WrapSettings& settings, size_t rows)
    : width_(std::max<size_t>(width, 1)),
      settings_(settings),
      // A line of at most the width holds at most that many words of one column or more.
      kept_((rows + 2) * (width_ + 2)),
      cost_{0},
      from_{0},
      first_{0} {}

void GrowingWrap::update(std::string_view text, size_t frozen) {
  frozen = std::min(frozen, text.size());
  const size_t held = settled_ - base_;
  frags_.resize(held);
  cost_.resize(held + 1);
  from_.resize(held + 1);
  first_.resize(held + 1);
  const size_t at = held == 0 ? 0 : frags_.back().end;
  for (auto& f : fragments(text, at, text.size(), width_, settings_)) frags_.push_back(f);
  const size_t n = frags_.size();
  size_t keep = held;
  for (size_t j = held + 1; j <= n; ++j) {
    size_t c = 0, f = 0;
    weigh_line_end(frags_, j, n, width_, settings_.penalties, cost_, c, f);
    cost_.push_back(c);
    from_.push_back(f);
    first_.push_back(f == 0 ? frags_[j - 1].word_end : first_[f]);
    // The costs before the last fragment were weighed as lines that more lines follow.
    // A break is kept only where the text to the end of the character after it stays. Words
    // separated at ASCII spaces alone are what their spaces end, whatever stands around them.
    const size_t at = frags_[j - 1].end;
    const bool ascii_start = settings_.word_separator == WordSeparator::AsciiSpace && text[at - 1] == ' ';
    if (j < n && at == frags_[j].start && at < frozen && dovek_text::ceil_char_boundary(text, at + 1) <= frozen &&
        (ascii_start || settled_start(text, at) || settled_join(text, frags_[j - 1], at)))
      keep = j;
  }
  settled_ = base_ + keep;
  // Words that no line within reach of the last ones can hold are let go, many at a time.
  if (keep > 2 * kept_) {
    const size_t drop = keep - kept_;
    frags_.erase(frags_.begin(), frags_.begin() + static_cast<ptrdiff_t>(drop));
    cost_.erase(cost_.begin(), cost_.begin() + static_cast<ptrdiff_t>(drop));
    from_.erase(from_.begin(), from_.begin() + static_cast<ptrdiff_t>(drop));
    first_.erase(first_.begin(), first_.begin() + static_cast<ptrdiff_t>(drop));
    // Lines that start before the held words are never walked back to: the last lines end later.
    for (auto& f : from_) f = f >= drop ? f - drop : 0;
    base_ += drop;
  }
}

size_t GrowingWrap::first_end() const {
  if (frags_.empty()) return 0;
  return first_.back();
}

std::optional<std::vector<ByteRange>> GrowingWrap::last(size_t count) const {
  std::vector<ByteRange> out;
  if (frags_.empty()) {
    if (count > 0) out.push_back({0, 0});
    return out;
  }
  size_t j = frags_.size();
  for (; j > 0 && out.size() < count; j = from_[j]) {
    const ByteRange r{frags_[from_[j]].start, frags_[j - 1].word_end};
    if (r.start != r.end) out.push_back(r);
  }
  // Lines of white space alone reached back past the words held.
  if (j == 0 && base_ > 0 && out.size() < count) return std::nullopt;
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string_view> plain_lines(std::string_view text, size_t width) {
  const WrapSettings settings{.line_ending = LineEnding::Lf,
                              .break_words = true,
                              .wrap_algorithm = WrapAlgorithm::FirstFit,
                              .penalties = {},
                              .word_separator = WordSeparator::AsciiSpace,
                              .word_splitter = WordSplitter::NoHyphenation};
  std::vector<std::string_view> lines;
  for (auto r : wrap_ranges(text, std::max<size_t>(width, 1), settings))
    lines.push_back(text.substr(r.start, r.end - r.start));
  return lines;
}

}  // namespace dovek_tui::text
