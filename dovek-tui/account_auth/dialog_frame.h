#pragma once

// One frame of the sign-in dialog in the inline viewport: a band of fixed height, drawn by
// difference like every frame, with the cursor hidden.

#include <functional>

#include "dovek-tui/custom_terminal/terminal.h"

namespace dovek_tui::account_auth {

inline constexpr uint16_t kDialogHeight = 16;

// Draws the widget `render` paints into the frame at the viewport's area. The screen size seen
// during the draw is the one queried now; the last known size is put back afterwards, so that the
// next interface frame still notices a resize that happened meanwhile.
[[nodiscard]] custom_terminal::terminal::IoResult draw_dialog_frame(
    custom_terminal::terminal::Terminal& terminal,
    const std::function<void(custom_terminal::buffer::Buffer&, const custom_terminal::buffer::Rect&)>& render);

}  // namespace dovek_tui::account_auth
