#pragma once

// A bracketed paste into the composer: line ends normalised, the path of an image file attached
// as an image, anything else inserted as one undo step.

#include <string_view>

#include "dovek-tui/composer/composer.h"

namespace dovek_chat::app::composer::helpers {

// The composer's part of the paste; the caller closes its popups afterwards.
void paste_into_composer(dovek_tui::composer::Composer& composer, std::string_view pasted);
// A paste into a one-line field: its lines joined with single spaces.
void paste_into_title(dovek_tui::composer::Composer& field, std::string_view pasted);

}  // namespace dovek_chat::app::composer::helpers
