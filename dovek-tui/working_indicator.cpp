/*
 * Keeps the state of one wait and owns the callback that stops its animation; start() and the
 * destructor both go through finish(), so a replaced animation is aborted too.
 */
#include "dovek-tui/working_indicator.h"

namespace dovek_tui::working_indicator {

void WorkingIndicator::start(std::string detail, AbortAnimation animation) {
  finish();
  running_ = true;
  detail_ = std::move(detail);
  started_at_ = std::chrono::steady_clock::now();
  animation_ = std::move(animation);
}

void WorkingIndicator::finish() {
  running_ = false;
  detail_.reset();
  started_at_.reset();
  if (auto abort = std::move(animation_)) {
    // Emptied before the call, so a repeated finish() cannot abort twice.
    animation_ = nullptr;
    abort();
  }
}

std::optional<std::chrono::steady_clock::duration> WorkingIndicator::elapsed() const {
  if (!started_at_) return std::nullopt;
  return std::chrono::steady_clock::now() - *started_at_;
}

}  // namespace dovek_tui::working_indicator
