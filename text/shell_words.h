#pragma once

// Splitting a text into words as a POSIX shell does: blanks separate words, single quotes keep
// everything, double quotes keep all but the escapes of "$`\ and a newline, a backslash escapes
// the next character outside quotes, and a backslash-newline joins lines. Nothing is expanded.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovek_text {

// None when a quote is left open (or the text ends in a lone backslash).
std::optional<std::vector<std::string>> split_shell_words(std::string_view text);

}  // namespace dovek_text
