#pragma once

// Input that joins a running turn: messages typed while it runs, offered by the host through
// the session's turn input source and appended between the turn's model rounds.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>

#include "async/fwd.h"
#include "dovek-core/error.h"
#include "dovek-core/session/turns/input.h"
#include "execution-contracts/cancel.h"

namespace dovek_async {
class Runtime;
}  // namespace dovek_async

namespace dovek_core::session {
class ChatSession;
}  // namespace dovek_core::session

namespace dovek_core::session::steering {

class TurnInputSource {
 public:
  virtual ~TurnInputSource() = default;
  // The next input waiting for this turn, or none.
  [[nodiscard]] virtual dovek_async::Async<std::expected<std::optional<UserInput>, DovekError>> next_input(
      ChatSession& session, dovek_execution_contracts::cancel::CancelToken cancel) = 0;
  // The input just taken is in the conversation; `history_before` is the length before it.
  virtual void committed(size_t history_before) = 0;
  // Closes the source's record of `input`; `committed` false: it did not stay.
  virtual dovek_async::Async<void> finished(ChatSession& session, UserInput input, bool committed) = 0;
};

// True when an input was appended. The source answers in a task of `runtime`: on the loop the turn
// runs on when that is one of the runtime's, else on the runtime's next loop. When the input's
// record is written and `input_recorded` holds the turn's hook that has not run yet (its title,
// when the turn's own input was not recorded), the hook is taken out and run.
[[nodiscard]] dovek_async::Async<std::expected<bool, DovekError>> take_steering_input(
    ChatSession& session, const dovek_execution_contracts::cancel::CancelToken& cancel, dovek_async::Runtime& runtime,
    std::function<void()>* input_recorded = nullptr);

// Closes the pending steering input, withdrawing it when nothing followed it.
[[nodiscard]] dovek_async::Async<void> rollback_uncommitted(ChatSession& session, dovek_async::Runtime& runtime);

}  // namespace dovek_core::session::steering
