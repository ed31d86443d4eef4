#include "text/terminal.h"

#include <algorithm>
#include <utility>

#include "text/utf8.h"

namespace dovek_text {

namespace {

constexpr char32_t kEsc = 0x1B;
constexpr char32_t kBel = 0x07;
constexpr char32_t kC1Csi = 0x9B;
constexpr char32_t kC1St = 0x9C;

bool is_terminal_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The end (one past) of a CSI body that starts at `i`: parameter bytes, intermediate bytes and
// one final byte. None when the body is cut off or broken by another byte.
size_t csi_end(std::string_view s, size_t i) {
  while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3F) ++i;
  while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
  if (i < s.size() && s[i] >= 0x40 && s[i] <= 0x7E) return i + 1;
  return std::string_view::npos;
}

// The end (one past) of a control string's terminator, searching from `i`: BEL, ESC \ or U+009C.
size_t string_end(std::string_view s, size_t i) {
  while (i < s.size()) {
    auto d = decode(s, i);
    if (d.c == kBel || d.c == kC1St) return i + d.len;
    if (d.c == kEsc && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    i += d.len;
  }
  return std::string_view::npos;
}

bool opens_string(char32_t c) {
  // OSC, DCS, SOS, PM, APC as C1 characters.
  return c == 0x9D || c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F;
}

bool opens_string_after_esc(char ch) { return ch == ']' || ch == 'P' || ch == 'X' || ch == '^' || ch == '_'; }

// The length of the control string opener that `s` starts with, 0 when it starts with none.
size_t string_opener_length(std::string_view s) {
  if (s.size() >= 2 && s[0] == '\x1b' && opens_string_after_esc(s[1])) return 2;
  if (s.empty() || static_cast<unsigned char>(s[0]) < 0x80) return 0;
  auto d = decode(s, 0);
  return opens_string(d.c) ? d.len : 0;
}

}  // namespace

std::string strip_terminal_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Once a control string finds no terminator up to the end, none that opens later can: each is
  // then dropped as its opener alone without searching the rest of the text again.
  size_t unterminated_from = std::string_view::npos;
  auto control_string_end = [&](size_t from) {
    if (from >= unterminated_from) return std::string_view::npos;
    size_t end = string_end(s, from);
    if (end == std::string_view::npos) unterminated_from = from;
    return end;
  };
  size_t i = 0;
  while (i < s.size()) {
    auto d = decode(s, i);
    size_t next = i + d.len;
    if (!is_terminal_control(d.c) || d.c == '\n' || d.c == '\t') {
      append_utf8(out, d.c);
      i = next;
      continue;
    }
    size_t end = std::string_view::npos;
    if (d.c == kEsc && next < s.size()) {
      char ch = s[next];
      if (ch == '[') {
        end = csi_end(s, next + 1);
        if (end == std::string_view::npos) end = next + 1;  // drop "ESC [" alone
      } else if (opens_string_after_esc(ch)) {
        end = control_string_end(next + 1);
        if (end == std::string_view::npos) end = next + 1;
      } else if (ch >= 0x20 && ch <= 0x7E) {
        // ESC, intermediate bytes, one final byte.
        size_t k = next;
        while (k < s.size() && s[k] >= 0x20 && s[k] <= 0x2F) ++k;
        end = (k < s.size() && s[k] >= 0x30 && s[k] <= 0x7E) ? k + 1 : next;
      }
    } else if (d.c == kC1Csi) {
      end = csi_end(s, next);
    } else if (opens_string(d.c)) {
      end = control_string_end(next);
    }
    i = end == std::string_view::npos ? next : end;
  }
  return out;
}

std::string editable_text(std::string_view s) {
  if (s.find('\r') == std::string_view::npos) return strip_terminal_controls(s);
  std::string lines;
  lines.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') lines += s[i];
    else {
      lines += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    }
  }
  return strip_terminal_controls(lines);
}

size_t unterminated_control_start(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = decode(s, i);
    const size_t next = i + d.len;
    size_t end = next;
    if (d.c == kEsc) {
      if (next == s.size()) return i;
      const auto ch = static_cast<unsigned char>(s[next]);
      if (ch == '[') {
        end = csi_end(s, next + 1);
        // Cut off, not broken: only parameter and intermediate bytes up to the end.
        if (end == std::string_view::npos) {
          size_t k = next + 1;
          while (k < s.size() && s[k] >= 0x20 && s[k] <= 0x3F) ++k;
          if (k == s.size()) return i;
          end = next;
        }
      } else if (opens_string_after_esc(static_cast<char>(ch))) {
        end = string_end(s, next + 1);
        if (end == std::string_view::npos) return i;
      } else if (ch >= 0x20 && ch <= 0x2F) {
        size_t k = next;
        while (k < s.size() && s[k] >= 0x20 && s[k] <= 0x2F) ++k;
        if (k == s.size()) return i;
      }
    } else if (d.c == kC1Csi) {
      end = csi_end(s, next);
      if (end == std::string_view::npos) {
        size_t k = next;
        while (k < s.size() && s[k] >= 0x20 && s[k] <= 0x3F) ++k;
        if (k == s.size()) return i;
        end = next;
      }
    } else if (opens_string(d.c)) {
      end = string_end(s, next);
      if (end == std::string_view::npos) return i;
    }
    i = std::max(end, next);
  }
  return s.size();
}

std::string TerminalControlFilter::feed(std::string_view piece) {
  // A held control string holds no terminator: only the new bytes, with the last held one (the
  // ESC of "ESC \\" or the lead byte of U+009C), can end it. No terminator byte occurs inside
  // another character, so the search may begin there: a long string is not scanned again for
  // every piece.
  if (const size_t opener = string_opener_length(held_); opener != 0) {
    const size_t from = std::max(opener, held_.size() - 1);
    held_ += piece;
    if (string_end(held_, from) == std::string_view::npos) {
      if (held_.size() <= kMaxHeld) return {};
      return strip_terminal_controls(std::exchange(held_, {}));
    }
    piece = {};
  }
  std::string text = std::move(held_);
  text += piece;
  held_.clear();
  size_t cut = std::min(unterminated_control_start(text), text.size() - partial_char_at_end(text));
  if (text.size() - cut > kMaxHeld) cut = text.size();
  held_.assign(text, cut);
  text.resize(cut);
  return strip_terminal_controls(text);
}

void append_controls_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size());
  size_t copied = 0;  // where the run not yet appended starts
  for (size_t i = 0; i < text.size();) {
    const auto d = decode(text, i);
    if (!is_terminal_control(d.c)) {
      i += d.len;
      continue;
    }
    out.append(text.substr(copied, i - copied));
    if (d.c == '\n') {
      out += "\\n";
    } else if (d.c == '\r') {
      out += "\\r";
    } else if (d.c == '\t') {
      out += "\\t";
    } else {
      for (size_t k = i; k < i + d.len; ++k) {
        const auto b = static_cast<unsigned char>(text[k]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
    }
    i += d.len;
    copied = i;
  }
  out.append(text.substr(copied));
}

std::string TerminalControlFilter::finish() { return strip_terminal_controls(std::exchange(held_, {})); }

}  // namespace dovek_text
