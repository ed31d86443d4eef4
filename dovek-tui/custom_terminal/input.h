#pragma once

// Terminal input as events: keys (legacy sequences and the CSI u form the disambiguating keyboard
// flag produces), bracketed pastes, focus changes and cursor position reports.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovek_tui::custom_terminal::input {

enum class KeyCode : uint8_t {
  Char,
  Enter,
  Tab,
  BackTab,
  Backspace,
  Esc,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  F,
};

namespace mods {
inline constexpr uint8_t kShift = 1;
inline constexpr uint8_t kAlt = 2;
inline constexpr uint8_t kCtrl = 4;
inline constexpr uint8_t kSuper = 8;
}  // namespace mods

struct Key {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;     // the character of a Char key
  uint8_t number = 0;  // the n of F<n>
  uint8_t modifiers = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

struct Paste {
  std::string text;
  friend bool operator==(const Paste&, const Paste&) = default;
};

struct FocusGained {
  friend bool operator==(const FocusGained&, const FocusGained&) = default;
};
struct FocusLost {
  friend bool operator==(const FocusLost&, const FocusLost&) = default;
};

// 0-based column and row.
struct CursorPosition {
  uint16_t column = 0, row = 0;
  friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};

using Event = std::variant<Key, Paste, FocusGained, FocusLost, CursorPosition>;

// How long a reader lets the terminal stay silent inside a paste before it gives the paste up
// with `flush_pending`: far longer than the gaps a slow link leaves inside one paste, so that the
// paste is not cut and its rest typed as keys (an Enter in it would submit).
inline constexpr std::chrono::milliseconds kPasteQuiet{2000};

// Bytes in, events out. A sequence split across reads is kept until its end arrives; a lone ESC
// stays pending until `flush_pending` says no more is coming, and so does a paste whose end
// marker has not come.
class Parser {
 public:
  std::vector<Event> feed(std::string_view bytes);
  // What waits for more bytes, given up: the ESC (or unfinished sequence) as an Esc key and the
  // rest as typed characters; a paste without its end marker as the paste of what came.
  std::vector<Event> flush_pending();
  // An escape sequence waits for the rest of its bytes.
  bool pending() const { return !in_paste_ && !buf_.empty(); }
  // A paste has begun and its end marker has not come.
  bool in_paste() const { return in_paste_; }

 private:
  Event end_paste();

  std::string buf_;
  bool in_paste_ = false;
  // An ESC ESC was read: the key of the sequence at the second ESC comes with Alt.
  bool alt_next_ = false;
  std::string paste_;
};

}  // namespace dovek_tui::custom_terminal::input
