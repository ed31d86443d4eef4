#include "dovek-tools/workspace/apply_patch/seek.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <unordered_map>

#include "text/utf8.h"

namespace dovek_tools::apply_patch::seek {

std::string normalize_line(std::string_view line) {
  std::string_view t = dovek_text::trim_white_space(line);
  std::string out;
  if (t.empty()) return out;
  out.reserve((t.size() + 3) / 4);
  for (size_t i = 0; i < t.size();) {
    auto d = dovek_text::decode(t, i);
    char32_t c = d.c;
    if (c == 0xA0 || (c >= 0x2002 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000) c = ' ';
    else if ((c >= 0x2010 && c <= 0x2015) || c == 0x2212) c = '-';
    else if (c >= 0x2018 && c <= 0x201B) c = '\'';
    else if (c >= 0x201C && c <= 0x201F) c = '"';
    if (c == d.c) out.append(t.substr(i, d.len));
    else out.push_back(static_cast<char>(c));
    i += d.len;
  }
  return out;
}

namespace {

constexpr size_t kPasses = 4;

// A line as pass `pass` compares it; the normalised form is kept in `scratch`.
std::string_view compared(size_t pass, std::string_view s, std::string& scratch) {
  switch (pass) {
    case 0:
      return s;
    case 1:
      return dovek_text::trim_end_white_space(s);
    case 2:
      return dovek_text::trim_white_space(s);
    default:
      scratch = normalize_line(s);
      return scratch;
  }
}

constexpr uint32_t kAbsent = UINT32_MAX;

// Knuth-Morris-Pratt over whole lines: the first position from `from` where `want` matches the
// lines before `end`, as trying every position in turn would find it, with each line taken once.
template <class T, class LineAt>
std::optional<size_t> first_match(const std::vector<T>& want, size_t from, size_t end, LineAt line_at) {
  const size_t n = want.size();
  std::vector<size_t> border(n, 0);
  for (size_t k = 1, b = 0; k < n; ++k) {
    while (b > 0 && want[k] != want[b]) b = border[b - 1];
    if (want[k] == want[b]) ++b;
    border[k] = b;
  }
  size_t matched = 0;
  for (size_t at = from; at < end; ++at) {
    const auto line = line_at(at);
    while (matched > 0 && line != want[matched]) matched = border[matched - 1];
    if (line == want[matched]) ++matched;
    if (matched == n) return at + 1 - n;
  }
  return std::nullopt;
}

}  // namespace

// One comparison's view of the file: each distinct form of a line gets a number, and each number
// the ascending positions where it is.
struct Lines::Pass {
  std::vector<std::string> normalised;  // the forms of the last pass, which the views refer to
  std::unordered_map<std::string_view, uint32_t> numbers;
  std::vector<uint32_t> line_numbers;
  std::vector<std::vector<uint32_t>> positions;

  uint32_t number_of(std::string_view form) const {
    auto it = numbers.find(form);
    return it == numbers.end() ? kAbsent : it->second;
  }
};

Lines::Lines(const std::vector<std::string>& lines, size_t near) : lines_(lines), near_(near) {}
Lines::~Lines() = default;

const Lines::Pass& Lines::pass(size_t i) {
  if (passes_[i]) return *passes_[i];
  auto p = std::make_unique<Pass>();
  std::vector<std::string_view> forms;
  forms.reserve(lines_.size());
  if (i + 1 == kPasses) {
    p->normalised.reserve(lines_.size());
    for (const auto& l : lines_) p->normalised.push_back(normalize_line(l));
    forms.assign(p->normalised.begin(), p->normalised.end());
  } else {
    std::string unused;
    for (const auto& l : lines_) forms.push_back(compared(i, l, unused));
  }
  p->line_numbers.reserve(forms.size());
  for (size_t at = 0; at < forms.size(); ++at) {
    auto [it, added] = p->numbers.try_emplace(forms[at], static_cast<uint32_t>(p->positions.size()));
    if (added) p->positions.emplace_back();
    p->positions[it->second].push_back(static_cast<uint32_t>(at));
    p->line_numbers.push_back(it->second);
  }
  passes_[i] = std::move(p);
  return *passes_[i];
}

std::optional<size_t> Lines::seek_in(size_t i, const std::vector<std::string>& pattern, size_t first, size_t last) {
  const size_t n = pattern.size();
  if (!passes_[i]) {
    // A chunk mostly lies close after the one before it: the positions near `first` are tried
    // on the lines themselves, and only a search that goes further pays for the index.
    std::vector<std::string> forms(n);
    std::string scratch;
    for (size_t k = 0; k < n; ++k) forms[k] = compared(i, pattern[k], scratch);
    const size_t end = last - first > near_ ? first + near_ + n : last + n;
    auto at = first_match(forms, first, end, [&](size_t k) { return compared(i, lines_[k], scratch); });
    if (at || end == last + n) return at;
    first += near_ + 1;
  }
  const Pass& p = pass(i);
  std::vector<uint32_t> want(n);
  std::string scratch;
  // The pattern line with the fewest places in reach: every match holds it at its offset.
  size_t rare = 0, fewest = SIZE_MAX;
  std::span<const uint32_t> in_reach;
  for (size_t k = 0; k < n; ++k) {
    want[k] = p.number_of(compared(i, pattern[k], scratch));
    if (want[k] == kAbsent) return std::nullopt;
    const auto& at = p.positions[want[k]];
    auto from = std::lower_bound(at.begin(), at.end(), first + k);
    auto to = std::upper_bound(from, at.end(), last + k);
    if (static_cast<size_t>(to - from) < fewest) {
      rare = k;
      fewest = static_cast<size_t>(to - from);
      in_reach = std::span<const uint32_t>(from, to);
    }
  }
  const auto& lines = p.line_numbers;
  if (fewest * n <= last - first + n) {
    for (uint32_t c : in_reach)
      if (std::equal(want.begin(), want.end(), lines.begin() + static_cast<ptrdiff_t>(c - rare))) return c - rare;
    return std::nullopt;
  }
  // Too many places to try each: the numbered lines are walked.
  return first_match(want, first, last + n, [&](size_t k) { return lines[k]; });
}

std::optional<size_t> Lines::seek(const std::vector<std::string>& pattern, size_t start, bool eof) {
  if (pattern.empty()) return start;
  if (pattern.size() > lines_.size()) return std::nullopt;
  size_t last = lines_.size() - pattern.size();
  size_t first = eof ? last : start;
  if (first > last) return std::nullopt;
  for (size_t i = 0; i < kPasses; ++i)
    if (auto at = seek_in(i, pattern, first, last)) return at;
  return std::nullopt;
}

std::optional<size_t> seek_sequence(const std::vector<std::string>& lines, const std::vector<std::string>& pattern,
                                    size_t start, bool eof) {
  return Lines(lines).seek(pattern, start, eof);
}

}  // namespace dovek_tools::apply_patch::seek
