#include "session-store/format/title.h"

#include <vector>

#include "text/utf8.h"

namespace dovek_session_store::format {

namespace {

constexpr size_t kMaxChars = 60;
constexpr size_t kCutChars = 59;
constexpr size_t kMinBeforeSpace = 30;

}  // namespace

std::string derive_title(std::string_view text) {
  // Text that is not UTF-8 cannot reach here from a transcript; split it by bytes if it does.
  const bool utf8 = dovek_text::is_valid_utf8(text);
  std::vector<char32_t> chars;
  std::string joined;
  std::vector<size_t> char_end;  // byte end of each character in `joined`
  bool pending_space = false;
  auto push = [&](std::string_view bytes, char32_t c) {
    if (pending_space && !joined.empty()) {
      joined += ' ';
      chars.push_back(U' ');
      char_end.push_back(joined.size());
    }
    pending_space = false;
    joined += bytes;
    chars.push_back(c);
    char_end.push_back(joined.size());
  };
  // One character past the limit decides the cut: the rest of a long message is never looked at.
  auto enough = [&] { return chars.size() > kMaxChars; };
  if (utf8) {
    for (size_t i = 0; i < text.size() && !enough();) {
      auto d = dovek_text::decode(text, i);
      if (dovek_text::is_white_space(d.c)) pending_space = true;
      else push(text.substr(i, d.len), d.c);
      i += d.len;
    }
  } else {
    for (size_t i = 0; i < text.size() && !enough(); ++i) {
      const char ch = text[i];
      if (dovek_text::is_white_space(static_cast<unsigned char>(ch))) pending_space = true;
      else push(std::string_view(&ch, 1), static_cast<unsigned char>(ch));
    }
  }
  if (chars.size() <= kMaxChars) return joined;
  size_t keep = kCutChars;
  for (size_t i = kCutChars; i-- > 0;) {
    if (chars[i] == U' ') {
      if (i >= kMinBeforeSpace) keep = i;
      break;
    }
  }
  while (keep > 0 && chars[keep - 1] == U' ') --keep;
  std::string out = joined.substr(0, char_end[keep - 1]);
  out += "\u2026";
  return out;
}

}  // namespace dovek_session_store::format
