/*
 * Wraps a styled line into rows, choosing the method by the links in it. adaptive_wrap_line sends
 * a line without links to word_wrap_line, a line mixing links and prose to mixed_wrap, and a line
 * of links alone to word_wrap_line with breaking turned off. Both methods work on byte ranges of
 * the flattened text, which output_line turns back into styled spans. GrowingMixedWrap places
 * words with the same code as mixed_wrap, but keeps its state between calls so that the frozen
 * start of a growing text is not placed again.
 */
#include "dovek-tui/custom_terminal/wrapping.h"

#include <algorithm>
#include <array>
#include <deque>

#include "dovek-tui/text/width.h"
#include "text/ascii.h"
#include "text/unicode_class.h"
#include "text/utf8.h"

namespace dovek_tui::custom_terminal::wrapping {

namespace {

bool is_token_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Joins the spans before splitting, so a link drawn in several styles is still seen as one token.
// The callback returns false to stop the walk. Its views point into the local `text` and must not
// be kept after the call.
template <class F>
void for_each_token(const Line& line, F&& f) {
  std::string text;
  for (const auto& s : line.spans) text += s.text;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_token_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_token_space(text[i])) ++i;
    if (i > start && !f(std::string_view(text).substr(start, i - start))) return;
  }
}

bool has_letter_or_digit(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = dovek_text::decode(s, i);
    i += d.len;
    if (d.c < 0x80 ? dovek_text::is_ascii_alnum(static_cast<char>(d.c)) : dovek_text::is_alphanumeric(d.c)) return true;
  }
  return false;
}

// A word that is not a link but does not count as prose either: list markers, frame glyphs,
// list numbers and punctuation.
bool is_decoration(std::string_view token) {
  auto trimmed = trim_url_punctuation(token);
  if (trimmed.empty()) return true;
  constexpr std::array<std::string_view, 16> glyphs = {"•", "◦", "▪", "│", "┆", "└", "├", "┌",
                                                       "┐", "┘", "┼", "*", "+", "-", ">", "|"};
  if (std::find(glyphs.begin(), glyphs.end(), token) != glyphs.end()) return true;
  // "12." and "3)" are list numbers, while a bare "12" goes on to the last test and counts as
  // prose.
  if (std::all_of(trimmed.begin(), trimmed.end(), dovek_text::is_ascii_digit) &&
      (token.back() == ')' || token.back() == '.'))
    return true;
  return !has_letter_or_digit(trimmed);
}

// The comparison keeps the unsigned subtraction from wrapping round: width 10 with indent 12 gives
// 1, so a row always has a column to fill.
size_t minus_at_least_one(size_t width, size_t indent) {
  return std::max<size_t>(width > indent ? width - indent : 0, 1);
}

text::WrapSettings settings_of(const WrapOptions& o) {
  return {.line_ending = o.line_ending,
          .break_words = o.break_words,
          .wrap_algorithm = o.wrap_algorithm,
          .penalties = o.penalties,
          .word_separator = o.word_separator,
          .word_splitter = o.word_splitter};
}

// The output line of one range: the indent's spans, then the slice with each span patched by the
// source line's style.
Line output_line(const Line& line, const FlatLine& flat, size_t start, size_t end, const Line& indent) {
  Line out;
  out.spans = indent.spans;
  for (auto& s : slice_line(line, flat, start, end).spans) {
    s.style = s.style.patch(line.style);
    out.spans.push_back(std::move(s));
  }
  // The row keeps the source line's style but takes its alignment from the indent, not from the
  // line that was sliced.
  out.style = line.style;
  out.alignment = indent.alignment;
  return out;
}

// `start` and `end` are byte offsets into the flattened text, while `width` is in columns; the two
// differ outside ASCII.
struct Piece {
  size_t start, end, width;
  bool is_url;
};

// A word cut into pieces of at most `limit` columns, each at least one grapheme.
std::vector<Piece> break_piece(std::string_view text, const Piece& p, size_t limit) {
  std::vector<Piece> out;
  auto word = text.substr(p.start, p.end - p.start);
  size_t from = 0, width = 0;
  text::GraphemeIterator it(word);
  for (auto g = it.next(); !g.empty(); g = it.next()) {
    size_t gw = text::grapheme_width(g);
    // The iterator already stands past the grapheme, so its size is taken off to find where it
    // begins.
    size_t at = it.position() - g.size();
    // Testing `width` first lets a grapheme wider than the limit stand alone instead of leaving an
    // empty piece before it. "abcde" at limit 2 gives "ab", "cd" and "e".
    if (width > 0 && width + gw > limit) {
      out.push_back({p.start + from, p.start + at, width, p.is_url});
      from = at;
      width = 0;
    }
    width += gw;
  }
  // The remainder is always pushed, so the result is never empty and callers may take its front.
  out.push_back({p.start + from, p.end, width, p.is_url});
  return out;
}

// Where the mixed wrap stands after the words placed so far.
struct MixedPlacing {
  // `limit` is the width of the row being filled: the first width until a row has been emitted,
  // the rest width from then on. The line_* fields mean something only while `have_line` is set.
  // The struct holds plain values only, so a copy can be carried forward without touching the
  // original.
  size_t first_width = 1, rest_width = 1, lead_spaces = 0;
  size_t limit = 1;
  size_t prev_end = 0;
  bool first_word = true;
  bool have_line = false, emitted = false;
  size_t line_start = 0, line_end = 0, line_width = 0;
};

// One more word of a mixed line placed: URLs stay whole, other words are broken where they do
// not fit; finished lines are appended to `ranges`.
void place_mixed_word(MixedPlacing& m, std::vector<std::pair<size_t, size_t>>& ranges, std::string_view text,
                      const MixedUrlWord& w) {
  auto emit = [&] {
    ranges.emplace_back(m.line_start, m.line_end);
    m.emitted = true;
    m.have_line = false;
    m.limit = m.rest_width;
  };
  auto start_line = [&](const Piece& p, size_t lead) {
    // The first row starts at byte 0 to keep the text's leading spaces, whose columns come in as
    // `lead`. Later rows start at their first word, which drops the spaces at the break.
    m.line_start = m.emitted ? p.start : 0;
    m.line_width = p.width + lead;
    m.line_end = p.end;
    m.have_line = true;
  };
  // Words are separated by ASCII spaces alone, so the bytes between them are also columns. The
  // first word has no gap because `lead_spaces` accounts for what precedes it.
  size_t gap = m.first_word ? 0 : w.start - m.prev_end;
  m.first_word = false;
  m.prev_end = w.end;
  Piece whole{w.start, w.end, text::display_width(text.substr(w.start, w.end - w.start)), w.is_url};
  std::deque<Piece> pieces;
  if (w.is_url || whole.width <= m.limit) {
    pieces.push_back(whole);
  } else {
    for (auto& p : break_piece(text, whole, m.limit)) pieces.push_back(p);
  }
  bool first_piece = true;
  while (!pieces.empty()) {
    Piece p = pieces.front();
    pieces.pop_front();
    // Pieces of one word touch each other, so only the first carries the gap before the word.
    size_t piece_gap = first_piece ? gap : 0;
    first_piece = false;
    if (m.have_line) {
      // Moving `line_end` takes the spaces between the words into the range as well, so they need
      // no record of their own.
      if (m.line_width + piece_gap + p.width <= m.limit) {
        m.line_width += piece_gap + p.width;
        m.line_end = p.end;
        continue;
      }
      emit();
      // The piece was cut for the old limit and the next row may be narrower: a piece of 10
      // columns with a rest width of 8 becomes 8 and 2. The leftovers go back to the front of the
      // queue to keep the text in order.
      if (!p.is_url && m.rest_width < p.width) {
        auto sub = break_piece(text, p, m.rest_width);
        pieces.insert(pieces.begin(), sub.begin() + 1, sub.end());
        p = sub.front();
      }
      start_line(p, 0);
      continue;
    }
    // Each emit is followed by a new row, so only the first piece of the text comes here. Leading
    // spaces use up its room: 4 of them in a row of 10 leave 6 columns.
    size_t lead = m.emitted ? 0 : m.lead_spaces;
    size_t room = std::max<size_t>(m.limit > lead ? m.limit - lead : 0, 1);
    if (!p.is_url && room < p.width) {
      auto sub = break_piece(text, p, room);
      pieces.insert(pieces.begin(), sub.begin() + 1, sub.end());
      p = sub.front();
    }
    // A URL wider than the room is started all the same and runs over the edge; the next word then
    // opens a new row.
    start_line(p, lead);
  }
}

// The last row stays open while words are placed, so without this call it would be lost.
void finish_mixed(MixedPlacing& m, std::vector<std::pair<size_t, size_t>>& ranges) {
  if (m.have_line) ranges.emplace_back(m.line_start, m.line_end);
  m.have_line = false;
}

std::vector<Line> mixed_wrap(const Line& line, const WrapOptions& options) {
  FlatLine flat = flatten(line);
  std::string_view text = flat.text;
  MixedPlacing m;
  m.first_width = minus_at_least_one(options.width, options.initial_indent.width());
  m.rest_width = minus_at_least_one(options.width, options.subsequent_indent.width());
  m.limit = m.first_width;
  while (m.lead_spaces < text.size() && text[m.lead_spaces] == ' ') ++m.lead_spaces;

  std::vector<std::pair<size_t, size_t>> ranges;
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    // Words are split at spaces only, unlike the tokens of for_each_token, so a tab stays inside
    // its word and every gap can be counted in bytes.
    if (i > start) place_mixed_word(m, ranges, text, {start, i, is_url_like(text.substr(start, i - start))});
  }
  finish_mixed(m, ranges);

  std::vector<Line> out;
  if (ranges.empty()) {
    Line only;
    only.spans = options.initial_indent.spans;
    only.style = options.initial_indent.style;
    only.alignment = options.initial_indent.alignment;
    out.push_back(std::move(only));
    return out;
  }
  for (size_t k = 0; k < ranges.size(); ++k)
    out.push_back(output_line(line, flat, ranges[k].first, ranges[k].second,
                              k == 0 ? options.initial_indent : options.subsequent_indent));
  return out;
}

}  // namespace

FlatLine flatten(const Line& line) {
  FlatLine flat;
  for (const auto& s : line.spans) {
    size_t start = flat.text.size();
    flat.text += s.text;
    // Pieces are half-open and each starts where the one before it ended, the order that
    // slice_line's binary search depends on. An empty span gives a piece with equal ends.
    flat.spans.push_back({start, flat.text.size(), s.style});
  }
  return flat;
}

Line slice_line(const Line& line, const FlatLine& flat, size_t start, size_t end) {
  Line out;
  out.style = line.style;
  out.alignment = line.alignment;
  // The pieces lie in order and apart: the slice starts at the first one that reaches past
  // `start` and ends before the first one from `end`, so a line wrapped into many rows costs its
  // spans once rather than once per row.
  auto it = std::partition_point(flat.spans.begin(), flat.spans.end(),
                                 [&](const FlatLine::Piece& p) { return p.end <= start; });
  for (; it != flat.spans.end() && it->start < end; ++it) {
    size_t a = std::max(it->start, start), b = std::min(it->end, end);
    // Empty spans inside the slice are dropped here. With pieces 0–3 and 3–8, a slice from 2 to 5
    // yields bytes 2–3 and 3–5, each in its own style.
    if (a >= b) continue;
    out.spans.push_back(Span{.text = flat.text.substr(a, b - a), .style = it->style});
  }
  return out;
}

bool line_contains_url_like(const Line& line) {
  bool found = false;
  for_each_token(line, [&](std::string_view t) {
    found = is_url_like(t);
    return !found;
  });
  return found;
}

bool line_has_mixed_url_and_non_url_tokens(const Line& line) {
  bool url = false, word = false;
  for_each_token(line, [&](std::string_view t) {
    if (is_url_like(t)) url = true;
    else if (!is_decoration(t)) word = true;
    return !(url && word);
  });
  return url && word;
}

std::vector<Line> word_wrap_line(const Line& line, const WrapOptions& options) {
  FlatLine flat = flatten(line);
  std::string_view text = flat.text;
  std::vector<Line> out;
  const size_t first_width = minus_at_least_one(options.width, options.initial_indent.width());
  // Printable ASCII that fits and ends in no space is its own one line, whatever the settings: a
  // streamed answer's lines mostly are, and finding their break opportunities costs the most.
  if (!text.empty() && text.size() <= first_width && text.back() != ' ' &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; })) {
    out.push_back(output_line(line, flat, 0, text.size(), options.initial_indent));
    return out;
  }
  auto settings = settings_of(options);
  // Only the first range is used, because the rows after it may have another width; what remains
  // is wrapped again from scratch below.
  auto first = text::wrap_ranges(text, first_width, settings).front();
  out.push_back(output_line(line, flat, first.start, first.end, options.initial_indent));

  // Spaces at the break belong to neither row. If nothing else is left, no second row is made.
  size_t rest = first.end;
  while (rest < text.size() && text[rest] == ' ') ++rest;
  if (rest >= text.size()) return out;
  const size_t rest_width = minus_at_least_one(options.width, options.subsequent_indent.width());
  for (auto r : text::wrap_ranges(text.substr(rest), rest_width, settings)) {
    if (r.start == r.end) continue;
    // The ranges count from the start of the remaining text, so `rest` is added to get back to
    // offsets in the whole line.
    out.push_back(output_line(line, flat, rest + r.start, rest + r.end, options.subsequent_indent));
  }
  return out;
}

std::vector<Line> adaptive_wrap_line(const Line& line, const WrapOptions& options) {
  if (!line_contains_url_like(line)) return word_wrap_line(line, options);
  if (line_has_mixed_url_and_non_url_tokens(line)) return mixed_wrap(line, options);
  // The settings are changed on a copy so that a link is split neither at the row's edge nor at a
  // hyphen, even when it is wider than the row.
  WrapOptions whole = options;
  whole.break_words = false;
  whole.word_separator = text::WordSeparator::AsciiSpace;
  whole.word_splitter = text::WordSplitter::NoHyphenation;
  return word_wrap_line(line, whole);
}

struct GrowingMixedWrap::Placing : MixedPlacing {};

GrowingMixedWrap::GrowingMixedWrap() = default;
// Defined where Placing is complete, which destroying the object owned by `placing_` requires.
GrowingMixedWrap::~GrowingMixedWrap() = default;

// Returns the last `count` rows as byte ranges, or nothing when the text does not mix links and
// prose. Between calls the frozen bytes must stay the same, since what was found in them is never
// looked at again.
std::optional<GrowingMixedWrap::Rows> GrowingMixedWrap::last(std::string_view text, size_t frozen, size_t first_width,
                                                             size_t rest_width, size_t count) {
  frozen = std::min(frozen, text.size());
  links_alone_ = false;
  if (!placing_) {
    // The leading blanks must be known: some text after them is frozen.
    size_t lead = 0;
    while (lead < frozen && text[lead] == ' ') ++lead;
    if (lead == frozen) return std::nullopt;
    placing_ = std::make_unique<Placing>();
    // The widths are read only when the state is created; later calls go on with these, so one
    // object serves one pair of widths.
    placing_->first_width = first_width;
    placing_->rest_width = rest_width;
    placing_->limit = first_width;
    placing_->lead_spaces = lead;
  }
  // The tokens (split at ASCII white space) that a blank within the frozen bytes ends are looked
  // at once; the rest on copies of what was found.
  auto scan_tokens = [&](size_t& at, bool& url, bool& word, bool finished_only) {
    while (at < text.size()) {
      size_t start = at;
      while (start < text.size() && is_token_space(text[start])) ++start;
      size_t end = start;
      while (end < text.size() && !is_token_space(text[end])) ++end;
      if (finished_only && end >= frozen) {
        at = start;
        return;
      }
      if (end > start) {
        const auto token = text.substr(start, end - start);
        if (is_url_like(token)) url = true;
        else if (!is_decoration(token)) word = true;
      }
      at = end;
    }
  };
  scan_tokens(token_at_, url_, word_, /*finished_only=*/true);
  size_t token_at = token_at_;
  bool url = url_, word = word_;
  scan_tokens(token_at, url, word, /*finished_only=*/false);
  links_alone_ = url && !word;
  // No word has been placed in this call yet and `word_at_` has not moved, so a text that becomes
  // mixed later is placed from where it stopped.
  if (!url || !word) return std::nullopt;

  // The words (split at spaces) likewise.
  auto place_words = [&](size_t& at, MixedPlacing& m, std::vector<std::pair<size_t, size_t>>& ranges,
                         bool finished_only) {
    while (at < text.size()) {
      size_t start = at;
      while (start < text.size() && text[start] == ' ') ++start;
      size_t end = start;
      while (end < text.size() && text[end] != ' ') ++end;
      if (finished_only && end >= frozen) {
        at = start;
        return;
      }
      if (end > start) place_mixed_word(m, ranges, text, {start, end, is_url_like(text.substr(start, end - start))});
      at = end;
    }
  };
  place_words(word_at_, *placing_, ranges_, /*finished_only=*/true);
  // The open row may still take in words from the unfrozen end, so those are placed on a copy, and
  // finish_mixed closes the row there while the kept state leaves it open.
  MixedPlacing m = *placing_;
  std::vector<std::pair<size_t, size_t>> more;
  size_t at = word_at_;
  place_words(at, m, more, /*finished_only=*/false);
  finish_mixed(m, more);
  if (ranges_.empty() && more.empty()) return std::nullopt;
  Rows rows;
  const size_t total = ranges_.size() + more.size();
  // With 7 rows and a count of 3 this is 4, and rows 4 to 6 are returned; with fewer rows than
  // `count` it is 0. The index runs through `ranges_` and then `more` as if they were one list.
  rows.first_index = total > count ? total - count : 0;
  for (size_t k = rows.first_index; k < total; ++k)
    rows.ranges.push_back(k < ranges_.size() ? ranges_[k] : more[k - ranges_.size()]);
  return rows;
}

}  // namespace dovek_tui::custom_terminal::wrapping
