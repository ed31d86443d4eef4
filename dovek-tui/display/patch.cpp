/*
 * Reads one chunk of a patch: a header with a kind letter, a path and perhaps line counts, then
 * numbered rows. The header alone decides whether there is a result; a row that does not parse is
 * left out and the others are kept.
 */
#include "dovek-tui/display/patch.h"

#include <charconv>

#include "text/utf8.h"

namespace dovek_tui::display::patch {

namespace {

std::string_view without_leading_spaces(std::string_view s) {
  const size_t start = s.find_first_not_of(' ');
  return start == std::string_view::npos ? std::string_view() : s.substr(start);
}

// Standard unsigned parsing: digits, one optional leading "+", within 64 bits.
std::optional<uint64_t> parse_u64(std::string_view s) {
  // The library call below accepts no plus sign, so one is taken off first; a second makes the
  // parse fail.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: "12x" stops early without an error, while a number beyond 64 bits is
  // consumed whole but sets the error.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::pair<uint64_t, uint64_t>> count_group(std::string_view group) {
  const size_t space = group.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view added = group.substr(0, space);
  std::string_view removed = group.substr(space + 1);
  if (!added.starts_with('+') || !removed.starts_with('-')) return std::nullopt;
  auto a = parse_u64(added.substr(1));
  auto r = parse_u64(removed.substr(1));
  if (!a || !r) return std::nullopt;
  return std::pair{*a, *r};
}

// For "  12 +foo" the number is 12, the kind is added and the text is "foo".
std::optional<DiffLine> parse_row(std::string_view line) {
  line = without_leading_spaces(line);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view number = line.substr(0, space);
  if (number == "+" || number == "-") return std::nullopt;
  auto n = parse_u64(number);
  if (!n) return std::nullopt;
  std::string_view rest = line.substr(space + 1);
  if (rest.empty()) return std::nullopt;
  DiffLineKind kind;
  switch (rest.front()) {
    case ' ':
      kind = DiffLineKind::Context;
      break;
    case '+':
      kind = DiffLineKind::Added;
      break;
    case '-':
      kind = DiffLineKind::Removed;
      break;
    default:
      return std::nullopt;
  }
  rest.remove_prefix(1);
  // Only one blank after the marker is a separator; further ones are the line's own indentation
  // and stay.
  if (rest.starts_with(' ')) rest.remove_prefix(1);
  return DiffLine{.text = std::string(rest), .line_number = *n, .kind = kind};
}

}  // namespace

// Tests the shape of a row without building one. It wants digits alone, where the row parser also
// takes a leading plus and refuses numbers beyond 64 bits.
bool looks_like_body_row(std::string_view line) {
  line = without_leading_spaces(line);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 0) return false;
  for (char c : line.substr(0, space))
    if (c < '0' || c > '9') return false;
  if (space + 1 >= line.size()) return false;
  const char marker = line[space + 1];
  return marker == ' ' || marker == '+' || marker == '-';
}

std::optional<PatchChunk> parse_chunk(std::string_view chunk) {
  const size_t header_end = chunk.find('\n');
  std::string_view header = chunk.substr(0, header_end);
  const size_t space = header.find(' ');
  // A blank at index 1 means exactly one character before it, so the header is not empty when its
  // first character is read.
  if (space != 1) return std::nullopt;
  PatchChunk out;
  switch (header.front()) {
    case 'A':
      out.kind = ChangeKind::Added;
      break;
    case 'M':
      out.kind = ChangeKind::Modified;
      break;
    case 'D':
      out.kind = ChangeKind::Deleted;
      break;
    case 'R':
      out.kind = ChangeKind::Renamed;
      break;
    default:
      return std::nullopt;
  }
  std::string_view tail = dovek_text::trim_end_white_space(header.substr(space + 1));
  out.path = std::string(tail);
  // The last group is the one tried, so "a (b).txt (+3 -1)" gives the path "a (b).txt" with counts
  // 3 and 1. The full path set above stands unless the counts parse, so "notes (old)" keeps its
  // brackets.
  const size_t open = tail.rfind(" (");
  if (open != std::string_view::npos && tail.ends_with(')') && tail.size() > open + 2) {
    std::string_view group = tail.substr(open + 2, tail.size() - open - 3);
    if (auto counts = count_group(dovek_text::trim_white_space(group))) {
      out.counts = counts;
      out.path = std::string(tail.substr(0, open));
    }
  }
  // A header with no line feed after it is a complete chunk without rows.
  if (header_end == std::string_view::npos) return out;
  std::string_view rows = chunk.substr(header_end + 1);
  for (;;) {
    const size_t end = rows.find('\n');
    // The empty piece after a final line feed does not parse and so adds no row.
    if (auto row = parse_row(rows.substr(0, end))) out.lines.push_back(std::move(*row));
    if (end == std::string_view::npos) break;
    rows.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace dovek_tui::display::patch
