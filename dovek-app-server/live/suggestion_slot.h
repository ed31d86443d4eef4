#pragma once

// The one chance of a live session to suggest the user's next message: armed when a turn begun
// for a suggestion completes, taken by the first request for that turn, withdrawn when a turn
// begins, when settings are published and when the session shuts down. The chance lives on the
// session's loop: arming and withdrawing are posted there, taking is a call.

#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-app-server/backend/session_loop.h"
#include "execution-contracts/cancel.h"

namespace dovek_app_server::live {

class SuggestionSlot {
 public:
  explicit SuggestionSlot(backend::SessionLoop loop) : chance_(std::move(loop)) {}

  // `turn_id` may now receive one suggestion; an older chance is withdrawn.
  void arm(std::string turn_id) const;
  // Withdraws the chance: a suggestion being generated stops.
  void invalidate() const;
  // The withdrawal token of `turn_id`'s chance, which is used up; none when that turn has none.
  [[nodiscard]] dovek_async::Async<std::optional<dovek_execution_contracts::cancel::CancelToken>> take(
      std::string turn_id) const;

 private:
  struct Chance {
    std::optional<std::string> eligible_turn_id;
    dovek_execution_contracts::cancel::CancelToken cancel;
  };
  backend::SessionActor<Chance> chance_;
};

}  // namespace dovek_app_server::live
