/*
 * Carries what was left in one session to the App that opens it next: leaving stores a draft and
 * marks a session, taking uses up both.
 */
#include "dovek-chat/app/composer/session_draft.h"

#include <utility>

namespace dovek_chat::app::composer::session_draft {

void Drafts::leave(std::string leaving, std::string next, Draft draft) {
  drafts_.insert_or_assign(std::move(leaving), std::move(draft));
  selected_ = std::move(next);
}

std::optional<Draft> Drafts::take_selected() {
  auto selected = std::exchange(selected_, std::nullopt);
  if (!selected) return std::nullopt;
  auto it = drafts_.find(*selected);
  if (it == drafts_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the element.
  Draft out = std::move(it->second);
  drafts_.erase(it);
  return out;
}

}  // namespace dovek_chat::app::composer::session_draft
