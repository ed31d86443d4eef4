#include "dovek-tui/text/wrap.h"

#include <algorithm>
#include <limits>

#include "dovek-tui/text/width.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_tui::text {

namespace {

// One unbreakable piece of a line: its text, then the spaces after it.
struct Fragment {
  size_t start;     // byte offsets in the whole text
  size_t word_end;  // end of the word, start of its white space
  size_t end;       // end of the white space
  size_t width;     // of the word
  size_t space;     // columns of the white space
  bool hyphen;      // the word was split after a hyphen here
};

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

// Line starts by the least total cost.
std::vector<size_t> optimal_fit(const std::vector<Fragment>& frags, size_t width, const Penalties& p) {
  size_t n = frags.size();
  constexpr size_t kInf = std::numeric_limits<size_t>::max() / 4;
  std::vector<size_t> cost(n + 1, kInf), from(n + 1, 0);
  cost[0] = 0;
  for (size_t j = 1; j <= n; ++j) {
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
      if (c < cost[j]) {
        cost[j] = c;
        from[j] = i;
      }
    }
  }
  std::vector<size_t> starts;
  for (size_t j = n; j > 0; j = from[j]) starts.push_back(from[j]);
  if (starts.empty()) starts.push_back(0);
  std::reverse(starts.begin(), starts.end());
  return starts;
}

void wrap_line(std::string_view text, size_t from, size_t to, size_t width, const WrapSettings& s,
               std::vector<ByteRange>& out) {
  std::vector<Fragment> frags;
  if (s.word_separator == WordSeparator::AsciiSpace) ascii_words(text, from, to, frags);
  else unicode_words(text, from, to, frags);
  if (s.word_splitter == WordSplitter::HyphenSplitter) split_hyphens(text, frags);
  if (s.break_words) break_long_words(text, width, frags);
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
