#pragma once

// Whether a word of transcript text looks like a link, so that wrapping keeps it whole.

#include <string>
#include <string_view>
#include <vector>

namespace dovek_tui::custom_terminal::wrapping {

// A token that a terminal would recognise as a link: a URL with a scheme (and a host for the web
// schemes), or a host name, "localhost" or an IPv4 address with an optional port followed by a
// path, query or fragment; "www." names need none. Surrounding punctuation is ignored.
bool is_url_like(std::string_view token);

// The characters trimmed from both ends of a token before it is tested: ! " ' ( ) , . : ; < > [ ] { }
bool is_edge_punctuation(char32_t c);

// The token cut free of the punctuation around it (is_edge_punctuation).
std::string_view trim_url_punctuation(std::string_view token);

// `text` wrapped at `width` columns character by character, every line (the first too) starting
// with min(width - 2, indent) spaces; a character too wide for a line shows as U+FFFD.
std::vector<std::string> wrap_with_indent(std::string_view text, size_t width, size_t indent);

}  // namespace dovek_tui::custom_terminal::wrapping
