#pragma once

// The grammars and built-in themes the program carries inside itself: the files of
// dovek-tui/highlight/syntaxes and dovek-tui/highlight/themes, embedded at build time.

#include <span>
#include <string_view>

namespace dovek_tui::highlight::data {

struct File {
  std::string_view name;  // the file's name, e.g. "nord.tmTheme"
  std::string_view bytes;
};

std::span<const File> files();

}  // namespace dovek_tui::highlight::data
