#pragma once

// Text helpers shared by every component: UTF-8 decoding, Unicode white space, and the quoting
// of text for JSON strings and POSIX shells.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "text/utf8.h"

namespace dovek_text {

// Empty once trimmed of Unicode white space.
inline bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

// The contents of a JSON string without its quotes: \b \t \n \f \r \" \\ as short escapes, other
// controls below U+0020 and the space separators other than U+0020 (U+00A0, U+1680,
// U+2000-U+200A, U+202F, U+205F, U+3000) as \u00xx with lower-case hex; the rest copied.
std::string escape_json_string_contents(std::string_view s);
// Only the space separators other than U+0020 written as \u00xx; everything else copied.
std::string escape_space_separators(std::string_view s);

// Markup text: & < > " as entities, and ' as &apos; when `apostrophe` is set; the rest copied.
void append_markup_escaped(std::string& out, std::string_view s, bool apostrophe);
// Each CR LF pair as a single LF; a lone CR stays.
std::string normalise_line_ends(std::string_view s);
// Text for an XML element's content: only &, < and > escaped.
std::string escape_xml_text(std::string_view s);

// One word for a POSIX shell: unchanged when made only of [A-Za-z0-9_@%+=:,./-] (and not
// empty), else single-quoted with each ' written as '\''. None for a word holding a NUL, which
// no shell word can carry.
std::optional<std::string> shell_quote(std::string_view word);
// The word always single-quoted, each ' written as '\''; none for a word holding a NUL.
std::optional<std::string> shell_quote_always(std::string_view word);

}  // namespace dovek_text
