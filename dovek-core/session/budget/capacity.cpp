/*
 * Finds how many tokens the session's model can take and how many are kept for its answer. A
 * configured window for the provider and model comes first; otherwise the model list is fetched
 * and searched. The result is stored on the session only after it passes the last check, so a
 * failed or cancelled call leaves the capacity empty and the next call tries again.
 */
#include "dovek-core/session/budget/capacity.h"

#include <algorithm>

#include "async/waiters.h"
#include "dovek-core/gateway/models_fetch.h"
#include "dovek-core/session/chat_session.h"

namespace dovek_core::session::capacity {

namespace {

[[nodiscard]] std::expected<std::vector<gateway::models::Model>, DovekError> gateway_list(const ChatSession& session,
                                                                                          std::stop_token stop) {
  return gateway::models::fetch_model_list(gateway::models::models_client(), session.provider_base_url, session.jwt,
                                           session.ollama, {}, std::move(stop));
}

}  // namespace

std::string capacity_key(const ChatSession& session) { return session.provider_name + "/" + session.model; }

uint64_t default_reserve(uint64_t window) {
  // A tenth of such a window would round down to 0 and reserve nothing.
  if (window < 10) return 1;
  return std::min<uint64_t>(window / 10, 64'000);
}

std::expected<Resolution, DovekError> resolve_context_capacity(
    ChatSession& session, const dovek_execution_contracts::cancel::CancelToken& cancel, const ModelListFetch& fetch) {
  // Comes before the cache, so a fired token gives Cancelled even when a capacity is held.
  if (cancel.is_cancelled()) return Resolution::Cancelled;
  if (session.capacity) return Resolution::Resolved;

  // A miss means the model changed (or nothing was resolved yet): what was learned about the
  // previous model goes with it.
  session.accepts_images.reset();
  session.context_budget.calibration.reset();
  session.post_compaction_prompt_tokens.reset();

  const std::string key = capacity_key(session);
  uint64_t window = 0;
  uint64_t reserve = 0;
  // This path asks no gateway, so accepts_images stays unset.
  if (auto configured = session.model_context_windows.find(key); configured != session.model_context_windows.end()) {
    window = configured->second;
    reserve = default_reserve(window);
  } else {
    std::stop_source stop;
    // Held throughout the fetch so that cancelling the turn stops it; declared after stop, it is
    // destroyed before the object its callback refers to.
    auto wake = cancel.on_cancel([&stop] { stop.request_stop(); });
    auto listing = fetch ? fetch(session, stop.get_token()) : gateway_list(session, stop.get_token());
    // Cancellation wins over whatever the fetch gave when both are ready.
    if (cancel.is_cancelled()) return Resolution::Cancelled;
    if (!listing) return std::unexpected(std::move(listing.error()));
    auto entry = std::ranges::find(*listing, session.model, &gateway::models::Model::id);
    // Kept before the window is checked, so it is known even when the capacity turns out to be
    // unavailable.
    if (entry != listing->end()) session.accepts_images = entry->supports_attachments;
    if (entry == listing->end() || !entry->context_window)
      return std::unexpected(DovekError(DovekError::ContextCapacityUnavailable{key}));
    window = *entry->context_window;
    reserve = entry->default_max_tokens ? *entry->default_max_tokens : default_reserve(window);
  }
  // Equal values are refused too, as they leave no token for input; this also catches windows of 0
  // and 1, whose reserve is 1.
  if (window <= reserve) return std::unexpected(DovekError(DovekError::InvalidContextCapacity{window, reserve}));
  session.capacity = ModelCapacity{window, reserve};
  return Resolution::Resolved;
}

}  // namespace dovek_core::session::capacity
