#include "dovek-tui/account_auth/dialog_frame.h"

namespace dovek_tui::account_auth {

namespace ct = custom_terminal::terminal;

ct::IoResult draw_dialog_frame(
    ct::Terminal& t,
    const std::function<void(custom_terminal::buffer::Buffer&, const custom_terminal::buffer::Rect&)>& render) {
  if (auto r = t.set_viewport_height(kDialogHeight); !r) return r;
  auto size = t.size();
  if (!size) return std::unexpected(size.error());
  const ct::Size kept = t.last_screen_size();
  t.set_last_screen_size(*size);
  auto frame = [&]() -> ct::IoResult {
    render(t.current_buffer(), t.viewport_area());
    if (auto r = ct::flush_buffer_diff(t); !r) return r;
    if (auto r = t.hide_cursor(); !r) return r;
    t.swap_buffers();
    return t.flush();
  }();
  t.set_last_screen_size(kept);
  return frame;
}

}  // namespace dovek_tui::account_auth
