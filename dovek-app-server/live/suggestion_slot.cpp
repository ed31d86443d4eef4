#include "dovek-app-server/live/suggestion_slot.h"

#include <utility>

namespace dovek_app_server::live {

void SuggestionSlot::arm(std::string turn_id) {
  std::lock_guard lock(mu_);
  cancel_.cancel();
  cancel_ = CancelToken();
  eligible_turn_id_ = std::move(turn_id);
}

void SuggestionSlot::invalidate() {
  std::lock_guard lock(mu_);
  eligible_turn_id_.reset();
  cancel_.cancel();
}

std::optional<CancelToken> SuggestionSlot::take(std::string_view turn_id) {
  std::lock_guard lock(mu_);
  if (!eligible_turn_id_ || *eligible_turn_id_ != turn_id) return std::nullopt;
  eligible_turn_id_.reset();
  return cancel_;
}

}  // namespace dovek_app_server::live
