/*
 * Keeps the highest request id seen and the current cancel token in one immutable record, replaced
 * by compare-and-exchange, so that racing starts and cancels agree on which request is newest.
 */
#include "dovek-app-server/api/suggestion_slot.h"

namespace dovek_app_server::api::suggestions {

using dovek_execution_contracts::cancel::CancelToken;

Pending::Pending() : newest_(std::make_shared<const Newest>()) {}

std::optional<CancelToken> Pending::start(uint64_t request_id) {
  auto seen = newest_.load();
  for (;;) {
    // A cancel may arrive first: after cancel(7), start(7) finds 7 recorded and gets no token.
    if (seen->latest >= request_id) return std::nullopt;
    auto next = std::make_shared<const Newest>(Newest{.latest = request_id, .current = CancelToken()});
    if (newest_.compare_exchange_weak(seen, next)) {
      seen->current.cancel();
      return next->current;
    }
  }
}

void Pending::cancel(uint64_t request_id) {
  auto seen = newest_.load();
  for (;;) {
    if (request_id < seen->latest) return;
    if (request_id == seen->latest) break;
    // Records the id ahead of its start but keeps the older token, which is then cancelled below.
    auto next = std::make_shared<const Newest>(Newest{.latest = request_id, .current = seen->current});
    if (newest_.compare_exchange_weak(seen, next)) break;
  }
  seen->current.cancel();
}

void Pending::cancel_current() { newest_.load()->current.cancel(); }

uint64_t Pending::latest() { return newest_.load()->latest; }

}  // namespace dovek_app_server::api::suggestions
