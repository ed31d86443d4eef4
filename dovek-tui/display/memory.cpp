/*
 * Splits the argument at its first white space and takes the word before it as the scope if it is
 * exactly "global" or "project".
 */
#include "dovek-tui/display/memory.h"

#include "text/utf8.h"

namespace dovek_tui::display::memory {

RememberArgs parse_remember_args(std::string_view args, bool project_default) {
  const std::string_view trimmed = dovek_text::trim_white_space(args);
  // Starts as the whole text, so a lone "global" still matches and leaves nothing to remember.
  std::string_view word = trimmed;
  std::string_view rest;
  for (size_t i = 0; i < trimmed.size();) {
    // Steps by whole characters, since a blank such as U+00A0 is longer than one byte.
    const auto d = dovek_text::decode(trimmed, i);
    if (dovek_text::is_white_space(d.c)) {
      word = trimmed.substr(0, i);
      rest = dovek_text::trim_white_space(trimmed.substr(i));
      break;
    }
    i += d.len;
  }
  if (word == "global") return {.scope = MemoryScope::Global, .text = rest};
  if (word == "project") return {.scope = MemoryScope::Project, .text = rest};
  return {.scope = project_default ? MemoryScope::Project : MemoryScope::Global, .text = trimmed};
}

}  // namespace dovek_tui::display::memory
