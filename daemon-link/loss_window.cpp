#include "daemon-link/loss_window.h"

#include <algorithm>

namespace dovek_daemon_link {

void LossWindow::expire(Clock::time_point now) {
  // An entry after `now` has no age yet and stays.
  std::erase_if(losses_, [now](Clock::time_point t) {
    return t <= now && std::chrono::duration_cast<std::chrono::seconds>(now - t) >= std::chrono::seconds(60);
  });
}

size_t LossWindow::record_loss_at(Clock::time_point now) {
  std::lock_guard lock(mu_);
  expire(now);
  losses_.push_back(now);
  return losses_.size();
}

bool LossWindow::is_unsteady_at(Clock::time_point now) {
  std::lock_guard lock(mu_);
  expire(now);
  return losses_.size() > 2;
}

}  // namespace dovek_daemon_link
