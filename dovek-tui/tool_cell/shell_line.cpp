/*
 * Every way highlighting can fail, from being switched off to a missing grammar or no result,
 * falls through to one unstyled span holding the text.
 */
#include "dovek-tui/tool_cell/shell_line.h"

#include <string>

#include "dovek-tui/highlight.h"

namespace dovek_tui::tool_cell {

std::vector<custom_terminal::buffer::Span> shell_line_spans(std::string_view line, bool highlight) {
  if (highlight) {
    if (const auto* grammar = highlight::shell_grammar()) {
      // The state is new on each call, so nothing carries over from an earlier line.
      highlight::grammar::Grammar::State state;
      if (auto spans = highlight::highlighted_line_spans(line, *grammar, state, highlight::current_syntax_theme()))
        return std::move(*spans);
    }
  }
  return {custom_terminal::buffer::Span{.text = std::string(line), .style = {}}};
}

}  // namespace dovek_tui::tool_cell
