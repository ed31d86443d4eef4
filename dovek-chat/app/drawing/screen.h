#pragma once

// The terminal the conversation is drawn on: whether it has the focus, the repaint of the
// transcript after a resize, the start-up banner drawn again when the transcript is reset, and
// whether the view was just restored after another session was shown.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/drawing/resize_reflow.h"
#include "dovek-chat/app/event.h"
#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/startup_banner.h"

namespace dovek_chat::app::drawing {

class Screen {
 public:
  explicit Screen(std::unique_ptr<drawing::resize_reflow::Timers> timers) : timers_(std::move(timers)) {}

  bool focused() const { return focused_; }
  void set_focused(bool focused) { focused_ = focused; }

  // The repaint after a resize, waiting for the size to settle.
  drawing::resize_reflow::ResizeReflowState& reflow() { return reflow_; }
  void resized(const event::AppEventSender& events) {
    drawing::resize_reflow::schedule_resize_reflow(reflow_, *timers_, events);
  }
  // True when `repaint` is the one wanted.
  bool take_repaint(const event::TranscriptRepaint& repaint) {
    return drawing::resize_reflow::take_repaint(reflow_, repaint);
  }
  void cancel_reflow() { reflow_.clear(); }

  // Drawn again when the transcript is reset; none without a banner.
  dovek_tui::startup_banner::StartupBanner* banner() { return banner_ ? &*banner_ : nullptr; }
  const dovek_tui::startup_banner::StartupBanner* banner() const { return banner_ ? &*banner_ : nullptr; }
  void set_banner(std::optional<dovek_tui::startup_banner::StartupBanner> banner) { banner_ = std::move(banner); }
  // The banner's plan-mode row follows the mode the footer shows.
  void show_plan_mode(bool on) {
    if (banner_) banner_->set_warning_row_enabled("Plan mode", "on", on);
  }
  // The banner's lines for `width`; none without a banner.
  std::vector<dovek_tui::custom_terminal::buffer::Line> banner_lines(uint16_t width) const {
    if (!banner_) return {};
    return dovek_tui::startup_banner::render_lines_startup(*banner_, width);
  }

  // The view was restored after another session was shown; taking it clears it.
  bool view_restored() const { return view_restored_; }
  void mark_view_restored() { view_restored_ = true; }
  bool take_view_restored() { return std::exchange(view_restored_, false); }

 private:
  bool focused_ = true;
  drawing::resize_reflow::ResizeReflowState reflow_;
  std::unique_ptr<drawing::resize_reflow::Timers> timers_;
  std::optional<dovek_tui::startup_banner::StartupBanner> banner_;
  bool view_restored_ = false;
};

// The whole committed transcript written again for the current width (after a switch or resize).
[[nodiscard]] IoResult repaint_transcript(const std::vector<Line>& lines, Terminal& terminal);

}  // namespace dovek_chat::app::drawing
