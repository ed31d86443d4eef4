/*
 * Writes text in escaped forms that make invisible characters visible. The quoted string and the
 * character literal share one escaping routine, which keeps printable Unicode as it is; the third
 * form keeps only printable ASCII and escapes both kinds of quote. Strings are walked one decoded
 * character at a time, moving on by the length the decoder reports.
 */
#include "text/debug.h"

#include "dynlib/icu.h"
#include "text/utf8.h"

namespace dovek_text {

namespace {

// Printable: not a control, format, surrogate, private-use, unassigned or separator character
// (the plain space excepted), and not a combining mark that would attach to the quote.
bool printable(char32_t c) {
  if (c == ' ') return true;
  const auto& icu = dovek_dynlib::icu();
  // Asked apart from the type below, whose default branch would let combining marks through as
  // printable.
  if (icu.u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) return false;
  switch (icu.u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_hex_escape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[8];
  size_t n = 0;
  for (uint32_t v = c; v != 0 || n == 0; v >>= 4) digits[n++] = kHex[v & 0xF];
  out += "\\u{";
  while (n > 0) out += digits[--n];
  out += '}';
}

// One character with the escapes both forms share; `quote` is the form's own quote character.
void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case U'\0':
      out += "\\0";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  // Only the form's own quote is escaped: an apostrophe stays plain in a quoted string, a double
  // quote in a character literal.
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (printable(c)) {
    append_utf8(out, c);
  } else {
    append_hex_escape(out, c);
  }
}

}  // namespace

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    Decoded d = decode(s, i);
    append_escaped(out, d.c, '"');
    i += d.len;
  }
  out += '"';
  return out;
}

std::string char_literal(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  out += '\'';
  return out;
}

std::string escape_default(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Decoded d = decode(s, i);
    // Moves on before the switch, since its `continue` branches skip the rest of the body.
    i += d.len;
    switch (d.c) {
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\\':
      case U'\'':
      case U'"':
        out += '\\';
        out += static_cast<char>(d.c);
        continue;
      default:
        break;
    }
    if (d.c >= 0x20 && d.c < 0x7f) out += static_cast<char>(d.c);
    else append_hex_escape(out, d.c);
  }
  return out;
}

}  // namespace dovek_text
