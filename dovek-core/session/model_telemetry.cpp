/*
 * Collects timing and token figures for a model request while its events stream in, then files
 * them under an outcome and an error kind. The caller holds the record in an optional: observe
 * fills it event by event, and finish moves it into a process-wide list and empties the optional.
 * The mutex guards that list alone, so calls that share one record need their own ordering.
 */
#include "dovek-core/session/model_telemetry.h"

#include <mutex>

namespace dovek_core::session::model_telemetry {

namespace {

std::mutex g_mu;
std::vector<Finished> g_recorded;

double seconds_since(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  // A clock reading earlier than the start gives 0, not a negative time.
  if (now < start) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  // Whole seconds and the remainder are converted apart: 1,500,000,000 ns becomes 1 + 0.5.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace

void observe(std::optional<Record>& record, const dovek_core::gateway::chat::ChatChunkEvent& event,
             std::chrono::steady_clock::time_point now) {
  if (!record) return;
  using E = dovek_core::gateway::chat::ChatChunkEvent;
  if (const auto* text = std::get_if<E::Text>(&event.value)) {
    // An empty delta is not output and must not set the first-output times.
    if (text->text.empty()) return;
    if (!record->time_to_first_output) record->time_to_first_output = seconds_since(record->started, now);
    if (!record->time_to_first_text) record->time_to_first_text = seconds_since(record->started, now);
  } else if (const auto* reasoning = std::get_if<E::Reasoning>(&event.value)) {
    if (!reasoning->text.empty() && !record->time_to_first_output) {
      record->time_to_first_output = seconds_since(record->started, now);
    }
  } else if (const auto* f = std::get_if<dovek_core::gateway::chat::ToolCallFragment>(&event.value)) {
    // A fragment counts as output once its id, name or arguments hold at least one character.
    bool some =
        (f->id && !f->id->empty()) || (f->name && !f->name->empty()) || (f->arguments && !f->arguments->empty());
    if (some && !record->time_to_first_output) record->time_to_first_output = seconds_since(record->started, now);
  } else if (const auto* u = std::get_if<E::Usage>(&event.value)) {
    // Plain assignment: a later usage event replaces the figures of an earlier one.
    record->cache_read_tokens = u->cache_read_input_tokens;
    record->cache_creation_tokens = u->cache_creation_input_tokens;
    // The subtraction is guarded because the counts are unsigned. With total 150, completion 40
    // and prompt 100, derived is 110 and becomes the input count; a total of 30 would give 0 and
    // leave 100.
    uint64_t derived = u->total_tokens > u->completion_tokens ? u->total_tokens - u->completion_tokens : 0;
    record->input_tokens = std::max(u->prompt_tokens, derived);
    record->output_tokens = u->completion_tokens;
  }
}

std::string_view error_kind(const DovekError& error) {
  using dovek_core::error::ModelStreamFailure;
  if (const auto* s = error.get<DovekError::ModelStream>()) {
    switch (s->kind) {
      case ModelStreamFailure::Idle:
        return "timeout";
      case ModelStreamFailure::InputLimit:
        return "input_limit";
      case ModelStreamFailure::Provider:
        return "stream";
    }
  }
  if (error.is<DovekError::TokenExpired>()) return "auth";
  if (error.is<DovekError::ApiUrlRedirect>()) return "http";
  if (const auto* api = error.get<DovekError::Api>()) {
    if (api->status == 429) return "rate_limit";
    if (api->status >= 500 && api->status <= 599) return "server";
    return "http";
  }
  if (error.is<DovekError::StreamInterrupted>()) return "stream";
  if (error.is<DovekError::StreamIdleTimeout>()) return "timeout";
  if (const auto* h = error.get<DovekError::Http>()) return h->error.is_timeout() ? "timeout" : "transport";
  return "other";
}

void finish(std::optional<Record>& record, const DovekError* error, bool cancelled) {
  if (!record) return;
  // Cancellation wins over an error in the outcome, yet the error kind still names the error if
  // there is one.
  Finished f{std::move(*record), cancelled ? "cancelled" : (error ? "failed" : "success"),
             std::string(error ? error_kind(*error) : "none")};
  // Moving the record out leaves the optional engaged; the reset makes a second finish do nothing.
  record.reset();
  std::lock_guard lock(g_mu);
  g_recorded.push_back(std::move(f));
}

std::vector<Finished> take_recorded() {
  std::lock_guard lock(g_mu);
  // The list is emptied under the same lock that reads it, so a record is handed out once.
  return std::exchange(g_recorded, {});
}

}  // namespace dovek_core::session::model_telemetry
