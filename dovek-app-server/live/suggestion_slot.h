#pragma once

// The one chance of a live session to suggest the user's next message: armed when a turn begun
// for a suggestion completes, taken by the first request for that turn, withdrawn when a turn
// begins, when settings are published and when the session shuts down.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "execution-contracts/cancel.h"

namespace dovek_app_server::live {

class SuggestionSlot {
 public:
  // `turn_id` may now receive one suggestion; an older chance is withdrawn.
  void arm(std::string turn_id);
  // Withdraws the chance: a suggestion being generated stops.
  void invalidate();
  // The withdrawal token of `turn_id`'s chance, which is used up; none when that turn has none.
  std::optional<dovek_execution_contracts::cancel::CancelToken> take(std::string_view turn_id);

 private:
  std::mutex mu_;  // held for a look or a change only
  std::optional<std::string> eligible_turn_id_;
  dovek_execution_contracts::cancel::CancelToken cancel_;
};

}  // namespace dovek_app_server::live
