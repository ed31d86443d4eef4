/*
 * Turns raw bytes into UTF-8 text or a binary note, then renders a bounded view of that text.
 * format_output picks the view: numbered lines, a byte range, or the indented block around an
 * anchor line, which is worked out first and then printed through render_lines. Line views walk
 * the text with LineCursor. A view cut short by a limit ends with a note giving the mode, offset
 * and limit of the next call, so offsets must always count bytes or lines of the decoded text.
 */
#include "dovek-tools/workspace/read_file/output.h"

#include <deque>
#include <limits>
#include <optional>

#include "text/text.h"

namespace dovek_tools::read_file {

namespace {

// Returns false at the first unpaired surrogate, leaving a partial result in out that the caller
// must discard. An odd byte at the end belongs to no unit and is not decoded.
bool decode_utf16(std::string_view b, bool little, std::string& out) {
  out.clear();
  size_t n = b.size() / 2;
  auto unit = [&](size_t i) -> char16_t {
    unsigned char x = b[2 * i], y = b[2 * i + 1];
    return little ? char16_t(x | (y << 8)) : char16_t((x << 8) | y);
  };
  for (size_t i = 0; i < n; ++i) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= n) return false;
      char32_t lo = unit(i + 1);
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      dovek_text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    } else {
      dovek_text::append_utf8(out, u);
    }
  }
  return true;
}

bool suspicious(unsigned char c) { return !((c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\n' || c == '\r'); }

}  // namespace

Decoded decode(std::string_view bytes, uint64_t total_size) {
  if (bytes.size() >= 2) {
    unsigned char a = bytes[0], b = bytes[1];
    std::string out;
    if (a == 0xFF && b == 0xFE && decode_utf16(bytes.substr(2), /*little=*/true, out)) return {false, std::move(out)};
    if (a == 0xFE && b == 0xFF && decode_utf16(bytes.substr(2), /*little=*/false, out)) return {false, std::move(out)};
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) return {false, dovek_text::lossy_utf8(bytes.substr(3))};
  // Every byte from 0x80 up counts as unusual, so a sample dense in non-Latin UTF-8 reads as
  // binary too: the sample is judged by its bytes alone.
  size_t sample = std::min<size_t>(bytes.size(), 512), count = 0;
  for (size_t i = 0; i < sample; ++i)
    if (suspicious(static_cast<unsigned char>(bytes[i]))) ++count;
  if (count > 153) return {true, "[binary file: " + std::to_string(total_size) + " bytes]"};
  return {false, dovek_text::lossy_utf8(bytes)};
}

namespace output {

namespace {

// Walks the lines of a text: split at line feeds, a carriage return before one dropped with it.
struct LineCursor {
  std::string_view text;
  size_t pos = 0;
  uint64_t index = 0;
  // Sets offset to the byte where the line starts in text, which the caller needs for byte notes
  // because dropped carriage returns make the shown text shorter. A line feed at the end opens no
  // further empty line: "a\n" has one line and "" has none.
  bool next(std::string_view& line, size_t& offset) {
    if (pos >= text.size()) return false;
    offset = pos;
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, nl - pos);
      if (line.ends_with('\r')) line.remove_suffix(1);
      pos = nl + 1;
    }
    return true;
  }
  // Moves past `n` lines; false when the text ran out first.
  bool skip(uint64_t n) {
    std::string_view l;
    size_t o;
    for (uint64_t i = 0; i < n; ++i)
      if (!next(l, o)) return false;
    return true;
  }
};

size_t digits(uint64_t v) {
  size_t d = 1;
  while (v >= 10) {
    v /= 10;
    ++d;
  }
  return d;
}

std::string continuation(std::string_view reason, std::string_view mode, uint64_t offset, uint64_t limit) {
  return "\n[read_file incomplete: " + std::string(reason) + "; continue same unchanged file with mode=\"" +
         std::string(mode) + "\", offset=" + std::to_string(offset) + ", limit=" + std::to_string(limit) +
         "; byte offsets refer to decoded UTF-8]\n";
}

std::string render_bytes(std::string_view t, uint64_t offset, uint32_t limit) {
  uint64_t L = t.size();
  if (offset >= L) return {};
  // The start rounds up and the end rounds down, so a character cut by either edge is left out
  // whole. The end is measured from the requested offset, not from the rounded start.
  uint64_t s = offset > 0 ? dovek_text::ceil_char_boundary(t, offset) : 0;
  uint64_t e = dovek_text::floor_char_boundary(t, offset + std::min<uint64_t>(limit, kByteCap));
  if (s < e) {
    std::string out(t.substr(s, e - s));
    if (e < L) out += continuation("byte range ended", "bytes", e, kByteCap);
    return out;
  }
  // The range lies inside one character. With a 3-byte character at 2, offset 3 and limit 1 give s
  // = 5 and e = 2; the note names offset 2, and a limit of 4 holds the longest UTF-8 character.
  uint64_t p = dovek_text::floor_char_boundary(t, offset);
  return "[read_file incomplete: no complete UTF-8 character in range; retry same file with mode=\"bytes\", "
         "offset=" +
         std::to_string(p) + ", limit=4]\n";
}

uint64_t indentation(std::string_view line) {
  uint64_t n = 0;
  for (char c : line) {
    if (c == ' ') ++n;
    else if (c == '\t') n += 4;
    else break;
  }
  return n;
}

// Works in three passes: the indentation to match, the bounds of the block at least that deep,
// then the lines before the anchor that fit the limits.
std::string render_indentation(std::string_view text, uint64_t anchor, uint64_t n) {
  // Anchor indentation.
  std::optional<uint64_t> indent;
  bool anchor_exists = false;
  uint64_t last_before = 0;
  {
    LineCursor c{text};
    std::string_view line;
    size_t off;
    for (uint64_t i = 0; c.next(line, off); ++i) {
      bool blank = dovek_text::is_blank(line);
      if (i == anchor) anchor_exists = true;
      if (i < anchor) {
        if (!blank) last_before = indentation(line);
      } else if (!blank) {
        indent = indentation(line);
        break;
      }
    }
  }
  // No text at or after the anchor: an anchor past the end yields nothing, while one among closing
  // blank lines takes the indentation of the last text before it.
  if (!indent) {
    if (!anchor_exists) return {};
    indent = last_before;
  }
  // Block bounds.
  uint64_t start = 0, end = 0;
  {
    LineCursor c{text};
    std::string_view line;
    size_t off;
    std::optional<uint64_t> run;
    uint64_t i = 0;
    bool stopped = false;
    for (; c.next(line, off); ++i) {
      if (dovek_text::is_blank(line)) {
        if (!run) run = i;
        continue;
      }
      if (indentation(line) >= *indent) {
        run.reset();
        continue;
      }
      // A shallower line bounds the block, and blank lines just before it fall outside too. With
      // text at 1 and 3, blanks at 2 and 4, shallower lines at 0 and 5 and the anchor at 3, start
      // becomes 1 and end becomes 4.
      uint64_t f = run.value_or(i);
      run.reset();
      if (f > anchor) {
        end = f;
        stopped = true;
        break;
      }
      start = i + 1;
    }
    if (!stopped) end = i;
  }
  // Window before the anchor, nearest lines kept.
  uint64_t oldest = anchor;
  if (start <= anchor) {
    LineCursor c{text};
    c.skip(start);
    std::deque<std::pair<uint64_t, uint64_t>> window;  // index, cost
    uint64_t sum = 0;
    std::string_view line;
    size_t off;
    for (uint64_t i = start; i <= anchor && c.next(line, off); ++i) {
      // Must match the cost in render_lines: 4 covers the "L", the colon, the space and the line
      // feed.
      uint64_t cost = line.size() + digits(i + 1) + 4;
      window.emplace_back(i, cost);
      sum += cost;
      // The oldest lines go first, and the anchor line stays even when it alone exceeds the byte
      // cap; render_lines then cuts it.
      while (window.size() > 1 && (window.size() > n || sum > kByteCap)) {
        sum -= window.front().second;
        window.pop_front();
      }
    }
    if (!window.empty()) oldest = window.front().first;
  }
  std::string out = render_lines(text, oldest, std::min(end, oldest + n), end);
  if (start < oldest)
    out +=
        "[earlier block lines omitted; read same unchanged file with mode=\"lines\", offset=" + std::to_string(start) +
        ", limit=2000]\n";
  return out;
}

}  // namespace

// Reaching end with lines left before bound adds a note, while reaching bound stops silently. A
// block passes its own end as bound, so lines after it are neither shown nor counted.
std::string render_lines(std::string_view text, uint64_t first, uint64_t end, uint64_t bound) {
  std::string out;
  if (bound <= first) return out;
  LineCursor c{text};
  if (!c.skip(first)) return out;
  std::string_view line;
  size_t off;
  for (uint64_t i = first; i < bound && c.next(line, off); ++i) {
    if (i == end) {
      // The line at end has already been taken from the cursor, hence the count starts at 1.
      uint64_t more = 1;
      for (uint64_t k = i + 1; k < bound && c.next(line, off); ++k) ++more;
      out += "[+" + std::to_string(more) + " more lines]\n";
      out += continuation("line range ended", "lines", end, kLineCap);
      return out;
    }
    uint64_t k = i + 1;
    uint64_t cost = line.size() + digits(k) + 4;
    if (out.size() + cost <= kByteCap) {
      out += "L" + std::to_string(k) + ": ";
      out += line;
      out += '\n';
      continue;
    }
    // out never exceeds the cap here, so the subtraction cannot wrap. After "a\n", a line of 20000
    // bytes has room 16384 - 6 = 16378, less 4 for the label, so w = 16374 and the note continues
    // at byte 2 + 16374. Without room for the label, w stays 0 and the next call starts at the
    // line itself. The note comes on top of the cap.
    size_t room = kByteCap - out.size();
    std::string label = "L" + std::to_string(k) + ": ";
    size_t w = 0;
    if (label.size() < room) {
      w = dovek_text::utf8_prefix(line, room - label.size()).size();
      out += label;
      out += line.substr(0, w);
    }
    out += continuation("byte cap reached; last line may be partial", "bytes", off + w, kByteCap);
    return out;
  }
  return out;
}

std::string format_output(const Decoded& content, ReadMode mode, uint32_t offset, uint32_t limit) {
  if (content.binary) return content.text;
  uint64_t n = std::min<uint64_t>(limit, kLineCap);
  switch (mode) {
    case ReadMode::Lines:
      // Widened before adding, so an offset near the 32-bit maximum does not wrap.
      return render_lines(content.text, offset, uint64_t(offset) + n, std::numeric_limits<uint64_t>::max());
    case ReadMode::Bytes:
      return render_bytes(content.text, offset, limit);
    case ReadMode::Indentation:
      return render_indentation(content.text, offset, n);
  }
  return {};
}

}  // namespace output
}  // namespace dovek_tools::read_file
