/*
 * Lays out transcript lines for a width. render_cell_lines walks the lines once and offers each
 * position to the table, output-block and command handlers, which tell how many lines they used,
 * before it treats the line alone. GrowingLineRows answers for one growing line from state kept
 * between calls: it updates the flat text, scans new words for links, lets a wrapper give byte
 * ranges, and cuts styled rows out of them. The remaining functions find where a cut may fall,
 * split a line into terminal rows, and shade a user's message.
 */
#include "dovek-tui/scrollback.h"

#include <algorithm>
#include <limits>
#include <string>

#include "dovek-tui/custom_terminal/url_like.h"
#include "dovek-tui/custom_terminal/wrapping.h"
#include "dovek-tui/markdown_table.h"
#include "dovek-tui/style.h"
#include "dovek-tui/text/width.h"
#include "dovek-tui/theme.h"
#include "dovek-tui/tool_cell/line_kind.h"
#include "dovek-tui/tool_cell/output.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_tui::scrollback {

namespace {

namespace modifier = custom_terminal::buffer::modifier;
using custom_terminal::buffer::Rect;
using custom_terminal::buffer::Span;
using custom_terminal::buffer::Style;
namespace wrapping = custom_terminal::wrapping;

constexpr Style kDim{.add = modifier::kDim};
// Bounds the bytes of one output line that the preview measures, however long the line is.
constexpr size_t kPreviewBytes = 16384;
constexpr std::string_view kRule = "\u2500";

std::string joined(const Line& line) {
  std::string s;
  for (const auto& sp : line.spans) s += sp.text;
  return s;
}

// A line for which the wrapper gives no rows comes back as it is, so wrapping never loses a line.
std::vector<Line> wrap(const Line& line, size_t width, size_t indent) {
  wrapping::WrapOptions options;
  options.width = std::max<size_t>(width, 1);
  if (indent > 0) options.subsequent_indent = Line::raw(std::string(indent, ' '));
  auto out = wrapping::adaptive_wrap_line(line, options);
  if (out.empty()) out.push_back(line);
  return out;
}

bool is_rule(const std::string& text) {
  return text == kRule || (text.size() > 14 && text.starts_with("\u2500 Worked for "));
}

// Counts characters, not bytes, as the rule character takes three bytes in UTF-8. "─ Worked for 3s
// ─" has 17 characters, so a width of 30 adds 13 more; a text longer than the width is cut to it.
Line widen_rule(const std::string& text, size_t w1) {
  std::string out(dovek_text::first_chars(text, w1));
  const size_t chars = dovek_text::char_count(out);
  for (size_t i = chars; i < w1; ++i) out += kRule;
  return Line({Span{.text = std::move(out), .style = kDim}});
}

// The hanging indent of a prefixed line whose text starts `text`: past the prefix and a list
// marker in it. Nothing where the marker is not found within the first bytes looked at.
std::optional<size_t> hanging_indent_in(std::string_view text, size_t limit) {
  size_t lead = 0;
  while (lead < text.size()) {
    if (lead >= limit) return std::nullopt;
    auto d = dovek_text::decode(text, lead);
    if (!d.well_formed || !dovek_text::is_white_space(d.c)) break;
    lead += d.len;
  }
  std::string_view rest = text.substr(lead);
  // The first 2 is the width of the prefix, the last 2 the marker and its space. The numbered case
  // below adds the digits: "12. one" gives 2 + 0 + 2 + 2 = 6.
  if (rest.starts_with("- ") || rest.starts_with("* ") || rest.starts_with("+ ")) return 2 + lead + 2;
  size_t digits = 0;
  while (digits < rest.size() && dovek_text::is_ascii_digit(rest[digits])) {
    if (lead + digits >= limit) return std::nullopt;
    ++digits;
  }
  if (digits > 0 && (rest.substr(digits).starts_with(". ") || rest.substr(digits).starts_with(") ")))
    return 2 + lead + digits + 2;
  return 2;
}

size_t hanging_indent(const Line& line) {
  if (line.spans.size() < 2) return 2;
  // With the largest size_t as the limit neither limit check can be met, so the optional holds a
  // value here.
  return *hanging_indent_in(line.spans[1].text, std::numeric_limits<size_t>::max());
}

bool is_prefixed(const Line& line) {
  if (line.spans.empty()) return false;
  const std::string& first = line.spans[0].text;
  // The two spaces must be the whole span: the four spaces and the "  └ " of output text also
  // begin with them, and belong to is_output_text.
  return first.starts_with("\u2022 ") || first.starts_with("\u2192 ") || first == "  ";
}

bool is_output_text(const Line& line) {
  return !line.spans.empty() && (line.spans[0].text == "    " || line.spans[0].text.starts_with("  \u2514 "));
}

// What a line of an output block stands for: 1, or the count of an earlier hint line.
size_t weight(const Line& line) {
  // A hint is known by its shape alone: four spans, the second the ellipsis and plus sign, the
  // third the number. Whatever departs from it, an unreadable number included, counts as one line.
  if (line.spans.size() != 4 || line.spans[1].text != "\u2026 +" ||
      (line.spans[3].text != " lines (ctrl + t to view transcript)" &&
       line.spans[3].text != " line (ctrl + t to view transcript)"))
    return 1;
  std::string_view n = line.spans[2].text;
  if (n.starts_with('+')) n.remove_prefix(1);
  if (n.empty()) return 1;
  size_t v = 0;
  for (char c : n) {
    // Checked before the multiplication, so that v * 10 + 9 still fits; a longer number counts as
    // 1 instead of wrapping round.
    if (!dovek_text::is_ascii_digit(c) || v > (std::numeric_limits<size_t>::max() - 9) / 10) return 1;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  return v;
}

// The text cut at the last grapheme boundary at or before `limit` bytes.
std::string_view grapheme_prefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  text::GraphemeIterator it(text);
  // Stays 0 when the first grapheme alone passes the limit: the result is then empty, not a split
  // grapheme.
  size_t end = 0;
  while (!it.next().empty() && it.position() <= limit) end = it.position();
  return text.substr(0, end);
}

// A command header and its continuation lines, wrapped behind "  │ ", at most three rows and a
// count of the rows left out; returns the lines consumed.
size_t command_rows(const std::vector<Line>& lines, size_t at, size_t width, std::vector<Line>& out) {
  const Line bar({Span{.text = "  \u2502 ", .style = kDim}});
  wrapping::WrapOptions options;
  options.width = width;
  // Continuation lines carry the bar as their own first span; this puts it before the rows that
  // wrapping adds.
  options.subsequent_indent = bar;
  std::vector<Line> rows;
  // The header itself is consumed in every case, so the caller's index moves on even when no
  // continuation follows.
  size_t end = at + 1;
  while (end < lines.size() && !lines[end].spans.empty() && lines[end].spans[0].text == "  \u2502 ") ++end;
  for (size_t i = at; i < end; ++i) {
    auto wrapped = wrapping::adaptive_wrap_line(lines[i], options);
    if (wrapped.empty()) wrapped.push_back(lines[i]);
    for (auto& r : wrapped) rows.push_back(std::move(r));
  }
  // Counts wrapped rows, not source lines: six rows become three and "… +3 lines", four become
  // three and "… +1 lines".
  if (rows.size() > 3) {
    const size_t dropped = rows.size() - 3;
    rows.resize(3);
    rows.push_back(Line({Span{.text = "  \u2502 ", .style = kDim},
                         Span{.text = "\u2026 +" + std::to_string(dropped) + " lines", .style = kDim}}));
  }
  for (auto& r : rows) out.push_back(std::move(r));
  return end - at;
}

}  // namespace

std::optional<size_t> GrowingLineRows::hanging_indent_of(std::string_view text) {
  // A marker further in than this is left to the whole layout, so that a call looks at few bytes.
  return hanging_indent_in(text, 256);
}

// Drops the wraps together with the text they were made from; they hold offsets into it and must
// not outlive it. rows_of calls this when its key changes and then fills in the new one.
void GrowingLineRows::reset() {
  prefix_.clear();
  width_ = 0;
  count_ = 0;
  flat_.clear();
  style_ = {};
  frozen_ = 0;
  links_ = {};
  indent_ = 2;
  words_ = {};
  links_alone_ = {};
  mixed_.reset();
}

namespace {

bool is_word_gap(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void GrowingLineRows::scan_links(LinkScan& scan, std::string_view flat) {
  // A word that ends before a space is looked at once. The last word is looked at again as it
  // grows only while it may be a link: without "/", "?" or "#" only a word that begins "www."
  // after its opening punctuation is one.
  while (!scan.link && scan.checked < flat.size()) {
    // `checked` moves only past a word that a gap follows. The last word therefore starts at the
    // same place in the next call, and its bytes are read on from word_end instead of from its
    // start.
    size_t start = scan.checked;
    while (start < flat.size() && is_word_gap(flat[start])) ++start;
    if (start == flat.size()) break;
    if (scan.word_start != start) {
      scan.word_start = scan.word_end = start;
      scan.slash = false;
      scan.front = std::string_view::npos;
    }
    for (; scan.word_end < flat.size() && !is_word_gap(flat[scan.word_end]); ++scan.word_end) {
      const char c = flat[scan.word_end];
      scan.slash = scan.slash || c == '/' || c == '?' || c == '#';
      if (scan.front == std::string_view::npos && !wrapping::is_edge_punctuation(static_cast<unsigned char>(c)))
        scan.front = scan.word_end;
    }
    const size_t end = scan.word_end;
    const bool may_link = scan.slash || (scan.front != std::string_view::npos &&
                                         dovek_text::istarts_with_ascii(flat.substr(scan.front), "www."));
    if (may_link && wrapping::is_url_like(flat.substr(start, end - start))) scan.link = true;
    if (end == flat.size()) break;
    scan.checked = end;
  }
}

std::optional<std::vector<Line>> GrowingLineRows::last_rows(std::string_view prefix, std::string_view head,
                                                            std::string_view tail, size_t frozen,
                                                            const Style& line_style, uint16_t width, size_t count) {
  // The whole text as a single piece without a style of its own, so that its look comes from the
  // line style. It lives only for this call, and rows_of keeps no reference to it.
  const Piece whole{.end = head.size() + tail.size(), .style = {}};
  return rows_of(prefix, head, tail, frozen, line_style, {}, std::span<const Piece>(&whole, 1), width, count);
}

std::optional<std::vector<Line>> GrowingLineRows::last_rows(std::string_view prefix, std::string_view head,
                                                            std::string_view tail, size_t frozen,
                                                            std::span<const Piece> frozen_pieces,
                                                            std::span<const Piece> tail_pieces, uint16_t width,
                                                            size_t count) {
  return rows_of(prefix, head, tail, frozen, Style{}, frozen_pieces, tail_pieces, width, count);
}

std::optional<std::vector<Line>> GrowingLineRows::rows_of(std::string_view prefix, std::string_view head,
                                                          std::string_view tail, size_t frozen, const Style& line_style,
                                                          std::span<const Piece> frozen_pieces,
                                                          std::span<const Piece> tail_pieces, uint16_t width,
                                                          size_t count) {
  const size_t pieces = frozen_pieces.size() + tail_pieces.size();
  if (pieces == 0) return std::nullopt;
  // Reads the two spans as one list; k must be below `pieces`.
  auto piece = [&](size_t k) -> const Piece& {
    return k < frozen_pieces.size() ? frozen_pieces[k] : tail_pieces[k - frozen_pieces.size()];
  };
  // Wraps are made for one width and count, so a change in the key starts afresh. Piece styles are
  // not in the key: they are read anew in each call and do not affect the breaks.
  if (prefix != prefix_ || width != width_ || count != count_ || line_style != style_) {
    reset();
    prefix_ = prefix;
    width_ = width;
    count_ = count;
    style_ = line_style;
    flat_ = prefix;
    // The prefix counts as frozen, and the link scan begins after it, so its bytes are never taken
    // for a word.
    frozen_ = prefix.size();
    links_.checked = prefix.size();
  }
  const size_t split = prefix_.size();
  const size_t size = split + head.size() + tail.size();
  // Takes an index into the flat text, which must not lie in the prefix. The loop below keeps to
  // that, as frozen_ is never less than the prefix's size.
  auto byte = [&](size_t i) {
    i -= split;
    return i < head.size() ? head[i] : tail[i - head.size()];
  };
  // Up to the frozen bytes of the last call the text is the same; past them it may differ.
  size_t same = std::min(frozen_, size);
  while (same < flat_.size() && same < size && flat_[same] == byte(same)) ++same;
  flat_.resize(same);
  if (same < split + head.size()) flat_.append(head.substr(same - split));
  flat_.append(tail.substr(std::max(same, split + head.size()) - split - head.size()));
  // Set only after the comparison above, which needs the last call's value. A count beyond the
  // text is brought down to its length.
  frozen_ = split + std::min(frozen, head.size() + tail.size());
  const std::string_view flat = flat_;

  // The words up to the frozen bytes are looked at once; the rest, which may still change, on a
  // copy of what was found.
  scan_links(links_, flat.substr(0, frozen_));
  LinkScan links = links_;
  scan_links(links, flat);
  const size_t w1 = std::max<size_t>(width, 1);
  // Compares bytes with columns, so a text with multi-byte characters may pass this and still take
  // one row; the wrapping below then gives just that row.
  if (flat.size() <= w1) return std::nullopt;
  // The hanging indent looks at the text's first span.
  const auto hanging = hanging_indent_of(flat.substr(split, piece(0).end));
  if (!hanging) return std::nullopt;
  // The rows after the first are wrapped to the width less the indent, so a new indent makes them
  // useless. It changes as a marker is completed: "1" gives 2, "1. " gives 2 + 1 + 2 = 5.
  if (*hanging != indent_) {
    words_ = {};
    links_alone_ = {};
    mixed_.reset();
    indent_ = *hanging;
  }

  std::vector<std::pair<size_t, size_t>> mixed_ranges;
  size_t mixed_first = 0;
  bool mixed_rows = false;
  if (links.link) {
    // A line of links and other words keeps its links whole and may break the other words.
    if (!mixed_) mixed_.emplace();
    auto mixed = mixed_->last(flat, frozen_, w1, w1 > indent_ ? w1 - indent_ : 1, count);
    // No rows can mean two things: the line holds links and decoration alone, which the whole-word
    // wrap below handles, or the caller must lay out the whole line.
    if (!mixed && !mixed_->links_alone()) return std::nullopt;
    if (mixed) {
      mixed_rows = true;
      mixed_ranges = std::move(mixed->ranges);
      mixed_first = mixed->first_index;
    }
  }

  size_t first_end = 0;
  std::vector<text::ByteRange> ranges;
  if (!mixed_rows) {
    // One of links and decoration alone is wrapped at spaces, no word broken nor split at its hyphens.
    const text::WrapSettings words{};
    const text::WrapSettings whole_words{.break_words = false,
                                         .word_separator = text::WordSeparator::AsciiSpace,
                                         .word_splitter = text::WordSplitter::NoHyphenation};
    // Each kind of wrapping has its own kept state, since breaks found under one set of settings
    // do not hold under the other.
    auto wrapped = links.link ? wrapped_rows(links_alone_, whole_words, w1, count, first_end)
                              : wrapped_rows(words_, words, w1, count, first_end);
    if (!wrapped) return std::nullopt;
    ranges = std::move(*wrapped);
  }
  // The first row is wanted only when the later ones do not fill the count: with a count of 3 and
  // two later rows it is the third from the end.
  const bool with_first = ranges.size() < count;
  const Line indent = Line::raw(std::string(indent_, ' '));
  auto row = [&](size_t start, size_t end, const Line& lead) {
    Line out;
    out.spans = lead.spans;
    // The spans' pieces inside the row, as the wrapper slices them, each under the line style.
    if (start < std::min(end, split))
      out.spans.push_back(
          Span{.text = std::string(flat.substr(start, std::min(end, split) - start)), .style = Style{}.patch(style_)});
    // The first piece that reaches past the row's start.
    size_t lo = 0, hi = pieces;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (split + piece(mid).end <= start) lo = mid + 1;
      else hi = mid;
    }
    for (size_t k = lo; k < pieces; ++k) {
      const size_t from = split + (k == 0 ? 0 : piece(k - 1).end), to = split + piece(k).end;
      if (from >= end) break;
      const size_t a = std::max(from, start), b = std::min(to, end);
      // An empty piece would give an empty span.
      if (a >= b) continue;
      out.spans.push_back(Span{.text = std::string(flat.substr(a, b - a)), .style = piece(k).style.patch(style_)});
    }
    out.style = style_;
    out.alignment = lead.alignment;
    return out;
  };
  std::vector<Line> out;
  if (mixed_rows) {
    // first_index is the place of the first range among all the line's rows; only row 0 goes
    // without the indent, because it holds the prefix.
    for (size_t k = 0; k < mixed_ranges.size(); ++k)
      out.push_back(row(mixed_ranges[k].first, mixed_ranges[k].second, mixed_first + k == 0 ? Line() : indent));
    return out;
  }
  if (with_first) out.push_back(row(0, first_end, Line()));
  for (auto r : ranges) out.push_back(row(r.start, r.end, indent));
  if (out.size() > count) out.erase(out.begin(), out.end() - static_cast<ptrdiff_t>(count));
  return out;
}

// Wraps in two stages, since the first row has the full width and the others lose the indent.
// `first` must be updated before its end is read, as that end decides where the rest begins. The
// ranges returned are offsets into the flat text and leave out the first row.
std::optional<std::vector<text::ByteRange>> GrowingLineRows::wrapped_rows(Wraps& wraps,
                                                                          const text::WrapSettings& settings,
                                                                          size_t width, size_t count,
                                                                          size_t& first_end) {
  const std::string_view flat = flat_;
  if (!wraps.first) wraps.first.emplace(width, settings, /*rows=*/1);
  wraps.first->update(flat, frozen_);
  first_end = wraps.first->first_end();
  std::vector<text::ByteRange> ranges;
  // Spaces at the break belong to neither row.
  size_t rest = first_end;
  while (rest < flat.size() && flat[rest] == ' ') ++rest;
  // An empty list says that the first row is all there is; nullopt would send the caller to the
  // whole layout.
  if (rest == flat.size()) return ranges;
  auto& rests = wraps.rests;
  auto kept = std::find_if(rests.begin(), rests.end(), [&](const Rest& r) { return r.at == rest; });
  if (kept == rests.end()) {
    // The list is ordered by last use, so the one dropped is the wrap that has gone unused the
    // longest.
    if (rests.size() == kRests) rests.pop_back();
    rests.insert(rests.begin(),
                 Rest{.at = rest, .wrap = text::GrowingWrap(width > indent_ ? width - indent_ : 1, settings, count)});
  } else {
    std::rotate(rests.begin(), kept, kept + 1);
  }
  text::GrowingWrap& wrap = rests.front().wrap;
  // The wrap sees the text from `rest` on, so the frozen count is shifted too: 50 frozen bytes and
  // a rest at 20 leave 30, and a rest past them leaves none.
  wrap.update(flat.substr(rest), frozen_ > rest ? frozen_ - rest : 0);
  auto last = wrap.last(count);
  if (!last) return std::nullopt;
  for (auto r : *last) ranges.push_back({rest + r.start, rest + r.end});
  return ranges;
}

namespace output_preview {

std::vector<Line> preview(const std::vector<Line>& block, uint16_t width) {
  const size_t w = width, w1 = std::max<size_t>(w, 1);
  std::vector<Line> out;
  // `rows` counts rows drawn, `shown` the block's lines that were drawn whole; the hint is worked
  // out from the second.
  size_t rows = 0, shown = 0;
  bool all_uncut = false;
  // The lead takes four columns, so a narrower width has no room for text and gets only the hint.
  if (w >= 5) {
    size_t taken = 0;
    bool cut = false;
    for (size_t idx = 0; idx < std::min<size_t>(2, block.size()); ++idx) {
      if (idx == 1 && rows >= 2) break;
      const Line& line = block[idx];
      if (line.spans.size() < 2) break;
      ++taken;
      std::string_view text = grapheme_prefix(line.spans[1].text, kPreviewBytes);
      // Allows one row more than is left to draw, so that a text too long for the preview still
      // shows itself as too long when wrapped, without wrapping all of it.
      std::string fitted = style::truncate_to_width(text, w1 * (3 - rows));
      // Compared with the span's full text, so a cut at kPreviewBytes counts as well.
      cut = fitted != line.spans[1].text;
      auto wrapped = wrap(Line::raw(fitted), w - 4, 0);
      if (wrapped.size() > 2 - rows) cut = true;
      for (const auto& row : wrapped) {
        if (rows >= 2) break;
        Span prefix = rows == 0 ? Span{.text = "  \u2514 ", .style = kDim} : Span{.text = "    ", .style = {}};
        out.push_back(
            Line({std::move(prefix), Span{.text = style::truncate_to_width(joined(row), w - 4), .style = kDim}}));
        ++rows;
      }
      // A line that was cut is not counted as shown, so the hint includes it.
      if (cut) break;
      ++shown;
    }
    all_uncut = !cut && taken == block.size();
  }
  if (all_uncut) shown = block.size();
  // An earlier hint counts for the lines it stands for: two lines and a hint of 120 make 122, of
  // which two are shown, and the new hint says 120.
  size_t total = 0;
  for (const auto& l : block) total += weight(l);
  // The sizes are unsigned; without the test a total below `shown` would wrap to a huge count.
  const size_t hidden = total > shown ? total - shown : 0;
  if (hidden > 0) {
    if (w < 5) {
      out.push_back(Line({Span{.text = style::truncate_to_width("\u2026 Ctrl+T", w1), .style = kDim}}));
    } else {
      const std::string unit = hidden == 1 ? "line" : "lines";
      std::string hint = w >= 55 ? "\u2026 +" + std::to_string(hidden) + " " + unit + " (ctrl + t to view transcript)"
                                 : "+" + std::to_string(hidden) + " " + unit + " Ctrl+T";
      // With no row drawn above it, the hint itself takes the place of the block's first row.
      out.push_back(tool_cell::output::output_line(rows == 0, style::truncate_to_width(hint, w - 4), kDim));
    }
  }
  return out;
}

size_t preview_block_end(const std::vector<Line>& lines, size_t count, size_t cut) {
  count = std::min(count, lines.size());
  // A cut at or past the end is handed back unchanged, not brought down to the count.
  if (cut >= count) return cut;
  auto is_block_line = [&](size_t i) {
    if (lines[i].spans.empty()) return false;
    const Span& s = lines[i].spans[0];
    return (s.text == "  \u2514 " && s.style == kDim) || (s.text == "    " && s.style == Style{}) ||
           s.text == "  \u2502 ";
  };
  if (!is_block_line(cut)) return cut;
  // Index 0 is taken as the block's owner when no other line before the cut ends the search.
  // Otherwise the block starts after the nearest line that is not part of one.
  size_t a = 1;
  for (size_t i = cut; i-- > 0;) {
    if (!is_block_line(i)) {
      a = i + 1;
      break;
    }
  }
  while (a < count && !lines[a].spans.empty() && lines[a].spans[0].text == "  \u2502 ") ++a;
  if (a < count) {
    // Holds only the first `count` lines, so the block's length cannot reach past them.
    std::vector<Line> view(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(count));
    const size_t b = tool_cell::output::output_block_len(view, a);
    // With the owner at 0 and output at 1 to 4, a is 1 and b is 4, and a cut at 2 moves to 5. A
    // cut among the command's bar lines moves past the output as well.
    if (b > 0 && cut < a + b) return a + b;
  }
  return cut;
}

}  // namespace output_preview

std::vector<Line> render_cell_lines(const std::vector<Line>& lines, uint16_t width, bool scrollback) {
  const size_t w1 = std::max<size_t>(width, 1);
  std::vector<Line> out;
  size_t no_table_before = 0;
  for (size_t i = 0; i < lines.size();) {
    if (auto run = markdown_table::render_table_run(lines, i, width, &no_table_before)) {
      for (auto& l : run->lines) out.push_back(std::move(l));
      i += run->consumed;
      continue;
    }
    // Must come before the single-line cases: in the transcript view the same lines fall through
    // to is_output_text and are wrapped whole.
    if (scrollback) {
      if (size_t k = tool_cell::output::output_block_len(lines, i); k > 0) {
        std::vector<Line> block(lines.begin() + static_cast<ptrdiff_t>(i),
                                lines.begin() + static_cast<ptrdiff_t>(i + k));
        for (auto& l : output_preview::preview(block, width)) out.push_back(std::move(l));
        i += k;
        continue;
      }
    }
    const Line& line = lines[i];
    if (tool_cell::line_kind(line) == tool_cell::ToolLineKind::CommandHeader) {
      i += command_rows(lines, i, w1, out);
      continue;
    }
    if (std::string text = joined(line); is_rule(text)) {
      out.push_back(widen_rule(text, w1));
    } else if (is_prefixed(line)) {
      for (auto& l : wrap(line, w1, hanging_indent(line))) out.push_back(std::move(l));
    } else if (is_output_text(line)) {
      for (auto& l : wrap(line, w1, 4)) out.push_back(std::move(l));
    } else {
      // Left unwrapped, even when wider than the width.
      out.push_back(line);
    }
    ++i;
  }
  return out;
}

namespace covered {

std::vector<Buffer> physical_rows(const Line& line, uint16_t width) {
  struct Piece {
    std::string text;
    Style style;
    size_t width;
  };
  // Starts with one row, so an empty line still gives one buffer.
  std::vector<std::vector<Piece>> rows(1);
  size_t used = 0;
  for (const auto& span : line.spans) {
    const Style style = line.style.patch(span.style);
    text::GraphemeIterator it(span.text);
    for (auto g = it.next(); !g.empty(); g = it.next()) {
      if (g == "\n" || g == "\r\n") continue;
      const size_t gw = text::grapheme_width(g);
      // The second test lets a grapheme wider than the width into an empty row, as it would fit no
      // better in the next. At width 5, two-column characters go two to a row, since a third would
      // need 6.
      if (used + gw > width && !rows.back().empty()) {
        rows.emplace_back();
        used = 0;
      }
      rows.back().push_back(Piece{.text = std::string(g), .style = style, .width = gw});
      used += gw;
    }
  }
  std::vector<Buffer> out;
  for (const auto& row : rows) {
    Buffer b(Rect{.x = 0, .y = 0, .width = width, .height = 1});
    // Set over the whole row first, so that the cells after the text carry the background too.
    if (line.style.bg) b.set_style(b.area(), Style{.bg = line.style.bg});
    uint16_t x = 0;
    for (const auto& p : row) {
      if (x >= width) break;
      x = b.set_stringn(x, 0, p.text, width - x, p.style);
    }
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace covered

}  // namespace dovek_tui::scrollback

namespace dovek_tui::commit {

void pad_user_block(std::vector<custom_terminal::buffer::Line>& lines) {
  using custom_terminal::buffer::Line;
  using custom_terminal::buffer::Style;
  // No lines means no message, so no bands are added around nothing.
  if (lines.empty()) return;
  const auto shade = theme::palette().user_shade;
  // Replaces only the background; the rest of each line's style stays.
  for (auto& l : lines) l.style.bg = shade;
  auto band = [&] { return Line({{.text = " ", .style = {}}}, Style{.bg = shade}); };
  lines.insert(lines.begin(), band());
  lines.push_back(band());
}

}  // namespace dovek_tui::commit
