#pragma once

// The one place the markdown parser is driven: a document parsed with chosen extensions, and the
// parser's node events turned into the inline events of markdown.h.

#include <cmark-gfm.h>

#include <functional>
#include <optional>
#include <string_view>

#include "dovek-tui/markdown.h"
#include "dynlib/cmark.h"

namespace dovek_tui::markdown::parse {

// The inline event of one step of the walk, if it is one the renderers use.
std::optional<Event> inline_event(const dovek_dynlib::Cmark& cm, cmark_event_type ev, cmark_node* node);

// Parses `text` (with the table extension when asked; strikethrough always) and calls `visit`
// for every step of the walk over the document. False when the parser cannot be opened.
bool walk(std::string_view text, bool tables,
          const std::function<void(const dovek_dynlib::Cmark&, cmark_event_type, cmark_node*)>& visit);

}  // namespace dovek_tui::markdown::parse
