#include "dovek-tui/custom_terminal/input.h"

#include <charconv>
#include <optional>
#include <utility>

#include "text/utf8.h"

namespace dovek_tui::custom_terminal::input {

namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";
// Far longer than any sequence a terminal sends: an escape sequence still unfinished past it is
// given up as `flush_pending` gives one up, so that endless input neither piles up nor is
// scanned again on every read.
constexpr size_t kMaxSequence = 256;

// The numbers of a parameter text: fields split at ';', sub-fields at ':' (only the first kept).
std::vector<unsigned> params_of(std::string_view p) {
  std::vector<unsigned> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t end = p.find(';', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view field = p.substr(i, end - i);
    field = field.substr(0, field.find(':'));
    unsigned v = 0;
    std::from_chars(field.data(), field.data() + field.size(), v);
    out.push_back(v);
    i = end + 1;
  }
  return out;
}

uint8_t mods_of(const std::vector<unsigned>& ps, size_t i) {
  if (i >= ps.size() || ps[i] < 1) return 0;
  return static_cast<uint8_t>((ps[i] - 1) & 0x0F);
}

Key key(KeyCode code, uint8_t modifiers = 0) { return Key{.code = code, .ch = 0, .number = 0, .modifiers = modifiers}; }
Key fkey(unsigned n, uint8_t modifiers = 0) {
  return Key{.code = KeyCode::F, .ch = 0, .number = static_cast<uint8_t>(n), .modifiers = modifiers};
}
Key char_key(char32_t c, uint8_t modifiers = 0) {
  return Key{.code = KeyCode::Char, .ch = c, .number = 0, .modifiers = modifiers};
}

// A single character or C0 control typed alone; a C1 control is no key and types nothing. In raw
// mode Enter sends a carriage return; a line feed is Ctrl-J, the newline key of the composer.
std::optional<Key> plain_key(char32_t c, uint8_t extra = 0) {
  switch (c) {
    case '\r':
      return key(KeyCode::Enter, extra);
    case '\t':
      return key(KeyCode::Tab, extra);
    case 0x7F:
    case 0x08:
      return key(KeyCode::Backspace, extra);
    case 0x1B:
      return key(KeyCode::Esc, extra);
    default:
      break;
  }
  if (c >= 1 && c <= 26) return char_key(U'a' + (c - 1), static_cast<uint8_t>(extra | mods::kCtrl));
  if (c == 0) return char_key(U' ', static_cast<uint8_t>(extra | mods::kCtrl));
  // Ctrl with 4 to 7 (Ctrl-\, Ctrl-], Ctrl-^, Ctrl-_ on most layouts) arrive as 0x1C to 0x1F.
  if (c >= 0x1C && c <= 0x1F) return char_key(U'4' + (c - 0x1C), static_cast<uint8_t>(extra | mods::kCtrl));
  if (c >= 0x80 && c <= 0x9F) return std::nullopt;
  return char_key(c, extra);
}

// The keys the keyboard protocol reports by numbers of its own in the private use area: the
// keypad's keys (the disambiguating flag reports them apart from the main keys), F13 to F35, and
// keys that type nothing here (locks, media keys, lone modifiers).
std::optional<Key> protocol_key(unsigned code, uint8_t m) {
  if (code >= 57376 && code <= 57398) return fkey(code - 57376 + 13, m);
  if (code >= 57399 && code <= 57408) return char_key(U'0' + (code - 57399), m);
  switch (code) {
    case 57409:
      return char_key(U'.', m);
    case 57410:
      return char_key(U'/', m);
    case 57411:
      return char_key(U'*', m);
    case 57412:
      return char_key(U'-', m);
    case 57413:
      return char_key(U'+', m);
    case 57414:
      return key(KeyCode::Enter, m);
    case 57415:
      return char_key(U'=', m);
    case 57416:
      return char_key(U',', m);
    case 57417:
      return key(KeyCode::Left, m);
    case 57418:
      return key(KeyCode::Right, m);
    case 57419:
      return key(KeyCode::Up, m);
    case 57420:
      return key(KeyCode::Down, m);
    case 57421:
      return key(KeyCode::PageUp, m);
    case 57422:
      return key(KeyCode::PageDown, m);
    case 57423:
      return key(KeyCode::Home, m);
    case 57424:
      return key(KeyCode::End, m);
    case 57425:
      return key(KeyCode::Insert, m);
    case 57426:
      return key(KeyCode::Delete, m);
    default:
      return std::nullopt;
  }
}

// The keys of the three-byte form ESC O <final>: arrows, Home, End and F1 to F4.
std::optional<Key> ss3_key(char final) {
  switch (final) {
    case 'A':
      return key(KeyCode::Up);
    case 'B':
      return key(KeyCode::Down);
    case 'C':
      return key(KeyCode::Right);
    case 'D':
      return key(KeyCode::Left);
    case 'H':
      return key(KeyCode::Home);
    case 'F':
      return key(KeyCode::End);
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      return fkey(static_cast<unsigned>(final - 'P' + 1));
    default:
      return std::nullopt;
  }
}

std::optional<Event> csi_event(std::string_view params, char final) {
  auto ps = params_of(params);
  switch (final) {
    case 'u': {
      unsigned code = ps.empty() ? 0 : ps[0];
      uint8_t m = mods_of(ps, 1);
      if (code == 13) return key(KeyCode::Enter, m);
      if (code == 9) return key(m & mods::kShift ? KeyCode::BackTab : KeyCode::Tab, m);
      if (code == 127 || code == 8) return key(KeyCode::Backspace, m);
      if (code == 27) return key(KeyCode::Esc, m);
      // A control character is the key it stands for, as its byte typed alone is (Ctrl with a
      // letter, Enter, Backspace); a C1 control is no key and types nothing.
      if (code <= 0x9F && (code < 0x20 || code >= 0x7F)) return plain_key(static_cast<char32_t>(code), m);
      // Only a Unicode scalar value is a character: a surrogate or a number past U+10FFFF would
      // become ill-formed UTF-8 in the text it is typed into.
      if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
      if (code >= 57344 && code <= 57454) return protocol_key(code, m);
      return char_key(static_cast<char32_t>(code), m);
    }
    case 'I':
      return FocusGained{};
    case 'O':
      return FocusLost{};
    case 'R':
      // The answer to a cursor position request (it shadows a modified F3, which the
      // disambiguating keyboard flag sends in the CSI u form anyway).
      if (ps.size() != 2) return std::nullopt;
      return CursorPosition{.column = static_cast<uint16_t>(ps[1] ? ps[1] - 1 : 0),
                            .row = static_cast<uint16_t>(ps[0] ? ps[0] - 1 : 0)};
    case 'A':
      return key(KeyCode::Up, mods_of(ps, 1));
    case 'B':
      return key(KeyCode::Down, mods_of(ps, 1));
    case 'C':
      return key(KeyCode::Right, mods_of(ps, 1));
    case 'D':
      return key(KeyCode::Left, mods_of(ps, 1));
    case 'H':
      return key(KeyCode::Home, mods_of(ps, 1));
    case 'F':
      return key(KeyCode::End, mods_of(ps, 1));
    case 'P':
    case 'Q':
    case 'S':
      return fkey(static_cast<unsigned>(final - 'P' + 1), mods_of(ps, 1));
    case 'Z':
      return key(KeyCode::BackTab, mods::kShift);
    case '~': {
      uint8_t m = mods_of(ps, 1);
      switch (ps.empty() ? 0 : ps[0]) {
        case 1:
        case 7:
          return key(KeyCode::Home, m);
        case 2:
          return key(KeyCode::Insert, m);
        case 3:
          return key(KeyCode::Delete, m);
        case 4:
        case 8:
          return key(KeyCode::End, m);
        case 5:
          return key(KeyCode::PageUp, m);
        case 6:
          return key(KeyCode::PageDown, m);
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
          return fkey(ps[0] == 15 ? 5 : ps[0] - 10, m);
        case 17:
        case 18:
        case 19:
        case 20:
        case 21:
          return fkey(ps[0] - 11, m);
        case 23:
        case 24:
          return fkey(ps[0] - 12, m);
        default:
          return std::nullopt;
      }
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::vector<Event> Parser::feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<Event> out;
  size_t i = 0;
  const std::string_view s = buf_;
  while (i < s.size()) {
    if (in_paste_) {
      size_t end = s.find(kPasteEnd, i);
      if (end == std::string_view::npos) {
        // Keep a possible start of the end marker for the next read.
        size_t keep = std::min(s.size() - i, kPasteEnd.size() - 1);
        paste_.append(s.substr(i, s.size() - i - keep));
        i = s.size() - keep;
        break;
      }
      paste_.append(s.substr(i, end - i));
      out.emplace_back(end_paste());
      i = end + kPasteEnd.size();
      continue;
    }
    const char c = s[i];
    if (c == '\x1b') {
      if (i + 1 >= s.size()) break;
      const char n = s[i + 1];
      if (n == '\x1b' && !alt_next_) {
        // ESC ESC: a sequence after the second one is its key with Alt (the form of Alt with an
        // arrow in terminals that send Alt as ESC); otherwise the first ESC is an Esc of its own.
        if (i + 2 >= s.size()) break;
        if (s[i + 2] == '[' || s[i + 2] == 'O') alt_next_ = true;
        else out.emplace_back(key(KeyCode::Esc));
        ++i;
        continue;
      }
      // The Alt of an ESC ESC goes to the key of the sequence that follows, and to nothing else.
      const bool alt = std::exchange(alt_next_, false);
      auto with_alt = [alt](Key k) {
        if (alt) k.modifiers = static_cast<uint8_t>(k.modifiers | mods::kAlt);
        return k;
      };
      if (n == '[') {
        size_t j = i + 2;
        while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x30 && static_cast<unsigned char>(s[j]) <= 0x3F)
          ++j;
        size_t params_end = j;
        while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x2F)
          ++j;
        if (j >= s.size()) {
          if (j - i <= kMaxSequence) {
            alt_next_ = alt;
            break;
          }
          if (alt) out.emplace_back(key(KeyCode::Esc));
          out.emplace_back(key(KeyCode::Esc));
          ++i;
          continue;
        }
        const char final = s[j];
        // A byte that cannot end a sequence (a control, an ESC starting the next one, a byte past
        // ASCII) gives the unfinished one up, and is then read for itself.
        if (static_cast<unsigned char>(final) < 0x40 || static_cast<unsigned char>(final) > 0x7E) {
          if (alt) out.emplace_back(key(KeyCode::Esc));
          out.emplace_back(key(KeyCode::Esc));
          ++i;
          continue;
        }
        std::string_view params = s.substr(i + 2, params_end - i - 2);
        if (final == '[' && j == i + 2) {
          // The Linux console's F1 to F5: ESC [ [ A to ESC [ [ E.
          if (j + 1 >= s.size()) {
            alt_next_ = alt;
            break;
          }
          if (s[j + 1] >= 'A' && s[j + 1] <= 'E')
            out.emplace_back(with_alt(fkey(static_cast<unsigned>(s[j + 1] - 'A' + 1))));
          i = j + 2;
          continue;
        }
        i = j + 1;
        if (final == '~' && params == "200") {
          in_paste_ = true;
          continue;
        }
        if (!params.empty() && (params[0] == '?' || params[0] == '>' || params[0] == '<')) continue;
        if (auto ev = csi_event(params, final)) {
          if (auto* k = std::get_if<Key>(&*ev)) out.emplace_back(with_alt(*k));
          else out.push_back(std::move(*ev));
        }
        continue;
      }
      if (n == 'O') {
        if (i + 2 >= s.size()) {
          alt_next_ = alt;
          break;
        }
        const auto final = static_cast<unsigned char>(s[i + 2]);
        if (final < 0x40 || final > 0x7E) {
          // Not a final byte: the O was typed with Alt, and the byte is read for itself.
          if (alt) out.emplace_back(key(KeyCode::Esc));
          out.emplace_back(char_key(U'O', mods::kAlt));
          i += 2;
          continue;
        }
        if (auto k = ss3_key(s[i + 2])) out.emplace_back(with_alt(*k));
        i += 3;
        continue;
      }
      // ESC before a character: that character with Alt.
      auto d = dovek_text::decode(s, i + 1);
      if (d.truncated) break;
      if (auto k = plain_key(d.c, mods::kAlt)) out.emplace_back(*k);
      i += 1 + d.len;
      continue;
    }
    auto d = dovek_text::decode(s, i);
    if (d.truncated) break;
    if (auto k = plain_key(d.c)) out.emplace_back(*k);
    i += d.len;
  }
  buf_.erase(0, i);
  return out;
}

Event Parser::end_paste() {
  // A paste is text: bytes that are not UTF-8 stand as U+FFFD, as when typed.
  if (!dovek_text::is_valid_utf8(paste_)) paste_ = dovek_text::lossy_utf8(paste_);
  Event ev = Paste{.text = std::move(paste_)};
  paste_.clear();
  in_paste_ = false;
  return ev;
}

std::vector<Event> Parser::flush_pending() {
  std::vector<Event> out;
  if (in_paste_) {
    // The bytes kept as a possible start of the end marker are text of the paste.
    paste_.append(buf_);
    buf_.clear();
    out.push_back(end_paste());
    return out;
  }
  std::string rest = std::move(buf_);
  buf_.clear();
  // The first ESC of an ESC ESC whose sequence never came.
  if (std::exchange(alt_next_, false)) out.emplace_back(key(KeyCode::Esc));
  size_t i = 0;
  if (!rest.empty() && rest[0] == '\x1b') {
    out.emplace_back(key(KeyCode::Esc));
    i = 1;
  }
  for (; i < rest.size();) {
    auto d = dovek_text::decode(rest, i);
    if (auto k = plain_key(d.c)) out.emplace_back(*k);
    i += d.len;
  }
  return out;
}

}  // namespace dovek_tui::custom_terminal::input
