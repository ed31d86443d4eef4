#include "dovek-tools/workspace/apply_patch/seek.h"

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

std::optional<size_t> seek_sequence(const std::vector<std::string>& lines, const std::vector<std::string>& pattern,
                                    size_t start, bool eof) {
  if (pattern.empty()) return start;
  if (pattern.size() > lines.size()) return std::nullopt;
  size_t last = lines.size() - pattern.size();
  size_t first = eof ? last : start;
  if (first > last) return std::nullopt;
  using Cmp = std::string (*)(std::string_view);
  Cmp passes[] = {[](std::string_view s) { return std::string(s); },
                  [](std::string_view s) { return std::string(dovek_text::trim_end_white_space(s)); },
                  [](std::string_view s) { return std::string(dovek_text::trim_white_space(s)); }, normalize_line};
  const size_t n = pattern.size();
  for (Cmp f : passes) {
    // Knuth-Morris-Pratt over whole lines: the first match from `first` on, as trying every
    // position in turn would find it, with each line compared a bounded number of times.
    std::vector<std::string> want;
    want.reserve(n);
    for (const auto& p : pattern) want.push_back(f(p));
    std::vector<size_t> border(n, 0);
    for (size_t i = 1, k = 0; i < n; ++i) {
      while (k > 0 && want[i] != want[k]) k = border[k - 1];
      if (want[i] == want[k]) ++k;
      border[i] = k;
    }
    size_t matched = 0;
    for (size_t i = first; i < lines.size(); ++i) {
      const std::string line = f(lines[i]);
      while (matched > 0 && line != want[matched]) matched = border[matched - 1];
      if (line == want[matched]) ++matched;
      if (matched == n) return i + 1 - n;
    }
  }
  return std::nullopt;
}

}  // namespace dovek_tools::apply_patch::seek
