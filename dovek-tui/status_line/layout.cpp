#include "dovek-tui/status_line/layout.h"

#include "dovek-tui/text/width.h"

namespace dovek_tui::status_line::layout {

size_t total_width(const std::vector<std::string>& texts) {
  size_t n = 0;
  for (const auto& t : texts) n += text::display_width(t);
  return n;
}

}  // namespace dovek_tui::status_line::layout
