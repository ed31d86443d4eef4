#pragma once

// The debug form of texts and characters in messages: quoted, with backslash escapes for the
// quote, the backslash, tab, line feed, carriage return and NUL, and \u{hex} for every character
// that would not show as itself (non-printable characters, and combining marks that would
// attach to the quote before them).

#include <string>
#include <string_view>

namespace dovek_text {

// In double quotes: "a\"b", "\u{a0}". An ill-formed UTF-8 sequence shows as U+FFFD.
std::string debug_quoted(std::string_view s);

// In single quotes: 'a', '\n', '\'', '\u{7f}'.
std::string char_literal(char32_t c);

// One record per line: tab, carriage return and line feed as \t \r \n, a backslash before the
// backslash and both quotes, printable ASCII as itself and every other character as \u{hex}.
// An ill-formed UTF-8 sequence shows as U+FFFD.
std::string escape_default(std::string_view s);

}  // namespace dovek_text
