/*
 * Follows one model request from start to finish and hands its timings, token counts and outcome
 * to telemetry. start makes the record, observe fills it as events arrive, and finish sends it off
 * and empties it. When start yields no record, the other steps do nothing, so callers need no
 * check of their own. Errors are first reduced to a short text label, from which the telemetry
 * kind is looked up.
 */
#include "dovek-core/session/stream/model_telemetry.h"

namespace dovek_core::session::model_telemetry {

namespace {

using dovek_telemetry::model::ErrorKind;
using dovek_telemetry::model::Outcome;
using dovek_telemetry::model::Provider;

double seconds_since(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  // A start later than now counts as zero rather than as a negative time.
  if (now < start) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  // Whole seconds and the remainder are converted apart: 1'500'000'000 ns becomes 1 + 0.5.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

using Now = std::optional<std::chrono::steady_clock::time_point>;

std::chrono::steady_clock::time_point read(Now& now) {
  // The first read is stored in the caller's optional, so the first output and the first text of
  // one event get the same instant.
  if (!now) now = std::chrono::steady_clock::now();
  return *now;
}

void first_output(Record& r, Now& now) {
  // Set once; later output leaves it alone, and the clock is not read again for it.
  if (!r.request.first_output) r.request.first_output = seconds_since(r.started, read(now));
}

}  // namespace

std::optional<Record> start(bool ollama, std::chrono::steady_clock::time_point now) {
  auto request = dovek_telemetry::model::ModelRequest::start(ollama ? Provider::Ollama : Provider::Velmora);
  if (!request) return std::nullopt;
  return Record{std::move(*request), now};
}

std::optional<dovek_telemetry::context::Request> request_context(const std::optional<Record>& record) {
  if (!record) return std::nullopt;
  return dovek_telemetry::context::Request{record->request.span_context(), record->request.provider()};
}

void observe(std::optional<Record>& record, const dovek_core::gateway::chat::ChatChunkEvent& event, Now now) {
  if (!record) return;
  using E = dovek_core::gateway::chat::ChatChunkEvent;
  auto& r = *record;
  if (const auto* text = std::get_if<E::Text>(&event.value)) {
    // An empty text event is not output and must not fix the first times.
    if (text->text.empty()) return;
    first_output(r, now);
    // Kept apart from the first output because reasoning or a tool call may come earlier:
    // reasoning at 0.8 s and text at 2 s give 0.8 and 2.
    if (!r.request.first_text) r.request.first_text = seconds_since(r.started, read(now));
  } else if (const auto* reasoning = std::get_if<E::Reasoning>(&event.value)) {
    if (!reasoning->text.empty()) first_output(r, now);
  } else if (const auto* f = std::get_if<dovek_core::gateway::chat::ToolCallFragment>(&event.value)) {
    // A fragment counts as soon as its id, name or arguments hold a character; one with all of
    // them absent or empty doesn't.
    bool some =
        (f->id && !f->id->empty()) || (f->name && !f->name->empty()) || (f->arguments && !f->arguments->empty());
    if (some) first_output(r, now);
  } else if (const auto* u = std::get_if<E::Usage>(&event.value)) {
    // The prompt count may be lower than the total implies, so the larger is recorded: prompt 100,
    // completion 30 and total 150 give 120. The comparison keeps the unsigned subtraction from
    // wrapping when the total is missing or too small. A later usage event replaces the earlier
    // numbers.
    uint64_t derived = u->total_tokens > u->completion_tokens ? u->total_tokens - u->completion_tokens : 0;
    r.request.usage = dovek_telemetry::model::TokenUsage{std::max(u->prompt_tokens, derived), u->completion_tokens,
                                                         u->cache_read_input_tokens, u->cache_creation_input_tokens};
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
    // Tested before the general case, since 429 would otherwise fall through to "http" as 404
    // does; only 500 to 599 count as "server".
    if (api->status == 429) return "rate_limit";
    if (api->status >= 500 && api->status <= 599) return "server";
    return "http";
  }
  if (error.is<DovekError::StreamInterrupted>()) return "stream";
  if (error.is<DovekError::StreamIdleTimeout>()) return "timeout";
  if (const auto* h = error.get<DovekError::Http>()) return h->error.is_timeout() ? "timeout" : "transport";
  return "other";
}

ErrorKind telemetry_error_kind(const DovekError& error) {
  static constexpr std::pair<std::string_view, ErrorKind> kKinds[] = {{"auth", ErrorKind::Auth},
                                                                      {"rate_limit", ErrorKind::RateLimit},
                                                                      {"server", ErrorKind::Server},
                                                                      {"http", ErrorKind::Http},
                                                                      {"transport", ErrorKind::Transport},
                                                                      {"timeout", ErrorKind::Timeout},
                                                                      {"input_limit", ErrorKind::InputLimit}};
  auto kind = error_kind(error);
  for (const auto& [text, value] : kKinds)
    if (text == kind) return value;
  // Reached by "stream" and "other", which have no row in the table. A new label in error_kind
  // ends here too until it gets a row.
  return ErrorKind::Stream;
}

void finish(std::optional<Record>& record, const DovekError* error, bool cancelled) {
  if (!record) return;
  // Taken out before the reset destroys the record; with the record empty, a second finish returns
  // at once and the request is not counted twice.
  auto request = std::move(record->request);
  record.reset();
  // Cancellation wins over an error in the outcome, but the error's kind is still passed on: a
  // cancelled turn with a timeout is recorded as Cancelled with Timeout.
  Outcome outcome = cancelled ? Outcome::Cancelled : error ? Outcome::Failed : Outcome::Success;
  dovek_telemetry::model::record_token_usage(std::move(request), outcome,
                                             error ? telemetry_error_kind(*error) : ErrorKind::None);
}

}  // namespace dovek_core::session::model_telemetry
