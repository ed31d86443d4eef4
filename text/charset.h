#pragma once

// Text that a peer sent in a character set of its own choosing (an HTTP answer's charset), as
// UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace dovek_text {

// Whether a Content-Type value names the media type `essence` ("application/json"): the type and
// subtype before any parameter, without regard to letter case or surrounding blanks.
bool content_type_is(std::string_view content_type, std::string_view essence);

// The charset parameter of a Content-Type value ("text/plain; charset=iso-8859-1"), unquoted.
std::optional<std::string> content_type_charset(std::string_view content_type);

// `bytes` read in the character set `label` names, as UTF-8, undecodable bytes each replaced by
// U+FFFD. No label, or one no decoder knows, reads UTF-8. The Latin-1 and ASCII labels read
// windows-1252, as browsers read them.
std::string decode_to_utf8(std::string_view bytes, std::optional<std::string_view> label);

// An answer's body as text, in the charset its Content-Type names.
inline std::string body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  std::optional<std::string> charset;
  if (content_type) charset = content_type_charset(*content_type);
  return decode_to_utf8(bytes, charset);
}

}  // namespace dovek_text
