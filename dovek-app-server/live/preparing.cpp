/*
 * Tracks inputs under preparation in a map of cancel tokens that lives on the session's loop.
 * `begin` adds an entry and returns a guard sharing its token; `interrupt` and `close` cancel
 * through the map, and the guard's destructor posts the removal.
 */
#include "dovek-app-server/live/preparing.h"

#include <utility>

namespace dovek_app_server::live::next {

namespace v1 = dovek_protocol::v1;
using dovek_execution_contracts::cancel::CancelToken;

Preparing::Preparing(backend::SessionActor<State> owner, std::string input_id, CancelToken cancel,
                     std::function<void()> on_idle)
    : owner_(std::move(owner)),
      input_id_(std::move(input_id)),
      cancel_(std::move(cancel)),
      on_idle_(std::move(on_idle)) {}

// A moved-from optional stays engaged, so the exchange empties `other.owner_`; otherwise both
// destructors would post a removal.
Preparing::Preparing(Preparing&& other) noexcept
    : owner_(std::exchange(other.owner_, std::nullopt)),
      input_id_(std::move(other.input_id_)),
      cancel_(other.cancel_),
      on_idle_(std::move(other.on_idle_)) {}

Preparing::~Preparing() {
  if (!owner_) return;
  owner_->post([input_id = std::move(input_id_), on_idle = std::move(on_idle_)](State& state) {
    state.preparing.erase(input_id);
    // With inputs A and B under way, A ending first leaves B in the map and A's callback is
    // dropped; B's then runs.
    if (state.preparing.empty() && on_idle) on_idle();
  });
}

std::expected<Preparing, v1::Error> Preparations::begin(std::string input_id, std::function<void()> on_idle) const {
  State& state = state_.on_loop();
  if (state.closed || state.preparing.contains(input_id))
    return std::unexpected(v1::Error{v1::ErrorCode::Conflict, kSessionClosed});
  CancelToken cancel;
  state.preparing.emplace(input_id, cancel);
  return Preparing(state_, std::move(input_id), std::move(cancel), std::move(on_idle));
}

bool Preparations::interrupt(std::optional<std::string_view> input_id) const {
  bool any = false;
  for (const auto& [id, cancel] : state_.on_loop().preparing) {
    if (input_id && id != *input_id) continue;
    // The entry stays until its guard goes, so `can_start` remains false after an interrupt.
    cancel.cancel();
    any = true;
  }
  return any;
}

bool Preparations::can_start() const {
  const State& state = state_.on_loop();
  return state.preparing.empty() && !state.closed;
}

void Preparations::close() const {
  state_.on_loop().closed = true;
  (void)interrupt(std::nullopt);
}

}  // namespace dovek_app_server::live::next
