#include "dovek-app-server/api/suggestion_slot.h"

namespace dovek_app_server::api::suggestions {

using dovek_execution_contracts::cancel::CancelToken;

std::optional<CancelToken> Pending::start(uint64_t request_id) {
  std::lock_guard lock(mu_);
  if (latest_ >= request_id) return std::nullopt;
  current_.cancel();
  latest_ = request_id;
  current_ = CancelToken();
  return current_;
}

void Pending::cancel(uint64_t request_id) {
  std::lock_guard lock(mu_);
  if (request_id < latest_) return;
  latest_ = request_id;
  current_.cancel();
}

void Pending::cancel_current() {
  std::lock_guard lock(mu_);
  current_.cancel();
}

uint64_t Pending::latest() {
  std::lock_guard lock(mu_);
  return latest_;
}

}  // namespace dovek_app_server::api::suggestions
