#pragma once

// Text from outside (a model, a tool, a process) made inert before it reaches a terminal.

#include <string>
#include <string_view>

namespace dovek_text {

// The text with every terminal control removed, so that printing it cannot move the cursor, set
// the title, write hyperlinks or change colours: escape sequences (ESC and C1 introducers: CSI,
// OSC, DCS, SOS, PM, APC and the two-byte ESC forms) are removed whole, up to their final byte or
// string terminator; one that is not complete within the text loses only its introducer, and
// the printable characters after it stay. Every other control character (C0 but line feed and
// tab, DEL, C1) is removed; an ill-formed UTF-8 sequence becomes U+FFFD. The result is valid
// UTF-8 with no control character but line feed and tab.
std::string strip_terminal_controls(std::string_view text);

// Text for a field that is edited on screen (the composer, a title): each CR LF pair and each
// lone CR as one line feed, then strip_terminal_controls. A field shows its text with the
// controls left out while it measures every character it holds, so a control left in would put
// the cursor past the text shown and go on unseen with the text.
std::string editable_text(std::string_view text);

// Appends `text` so that it stays on one line and drives no terminal: line feed, carriage return
// and tab as \n, \r and \t, and every other control character (C0, DEL, C1) as \xHH for each
// byte of its UTF-8 form. Everything else, backslashes and ill-formed UTF-8 included, is copied
// as it is: the form is for reading, not for taking back.
void append_controls_escaped(std::string& out, std::string_view text);

// Where the text ends inside an escape sequence: the offset of the introducer of a sequence that
// is not complete by the text's end (more of it may still come), or the text's size when none is.
size_t unterminated_control_start(std::string_view text);

// strip_terminal_controls over a text that arrives in pieces, such as a streamed answer: a
// sequence or a character cut off at the end of a piece is held until the next piece completes
// it, so the pieces come out as the whole text would. A held control string that grows past
// kMaxHeld is given up on as cut off, so nothing waits without a bound.
class TerminalControlFilter {
 public:
  static constexpr size_t kMaxHeld = 4096;

  // The inert form of `piece` and of what it completes.
  std::string feed(std::string_view piece);
  // The inert form of what is still held; the text has ended.
  std::string finish();

 private:
  std::string held_;
};

}  // namespace dovek_text
