/*
 * Flattens a tool call's JSON arguments into one line and cuts it by characters, not bytes.
 */
#include "dovek-core/events.h"

#include "text/utf8.h"

namespace dovek_core::events {

std::string args_preview(const dovek_formats::json::Value& args) {
  std::string text;
  if (args.is_string()) {
    text = args.as_string();
  } else if (args.is_object() && !args.as_object().empty()) {
    bool first = true;
    for (const auto& [key, value] : args.as_object()) {
      if (!first) text += ", ";
      first = false;
      text += key;
      text += ": ";
      text += value.is_string() ? value.as_string() : value.dump();
    }
  } else {
    text = args.dump();
  }
  // Each break byte gets its own space, so "a\r\nb" keeps two.
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  size_t count = 0, i = 0;
  while (i < text.size()) {
    // Reached only if a 201st character exists; exactly 200 pass uncut.
    if (count == 200) return text.substr(0, i) + "\u2026";
    i += dovek_text::decode(text, i).len;
    ++count;
  }
  return text;
}

}  // namespace dovek_core::events
