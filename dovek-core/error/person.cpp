/*
 * Turns an engine error into a short sentence a front end can show, or into nothing.
 * person_sentence tests the error's variants in turn; Api errors go on to api_sentence, which
 * picks by HTTP status and, for 400 and 422, asks sanitize_provider_message whether the provider's
 * own words may appear. The message of an Api, Http or interrupted-stream error is logged as a
 * warning, and the caller gets the sentence instead.
 */
#include "dovek-core/error/person.h"

#include <algorithm>

#include "dovek-core/error/billing.h"
#include "formats/record.h"
#include "log/log.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_core::error::person {

namespace {

constexpr std::string_view kTarget = "dovek_core::error::person";

// Compared with lower-cased text, so an entry with a capital letter would never match. A hit
// anywhere, even inside a longer word, rejects the whole message; nothing is cut out of it.
constexpr std::string_view kMarkers[] = {
    "<html",
    "</",
    "http://",
    "https://",
    "request id",
    "request_id",
    "request-id",
    "requestid",
    "x-request-id",
    "trace id",
    "trace_id",
    "trace-id",
    "cf-ray",
    "ray id",
    "req_",
    "providererror",
    "upstream provider",
    "agent-api",
    "agent_api",
    "invalid schema",
    "function '",
    "tools[",
    "propertynames",
    "stack trace",
    "traceback",
    "authorization",
    "bearer ",
    "set-cookie",
    "nginx",
    "openai",
    "anthropic",
    "/home/",
    ".rs:",
};

// Runs of white space become one space; leading and trailing white space go.
std::string collapse_white_space(std::string_view s) {
  std::string out;
  size_t i = 0;
  // A space is written only once another visible character follows, so trailing white space never
  // reaches the output, and an empty `out` keeps the flag false for leading white space. "  Too
  // many\n words " becomes "Too many words".
  bool pending_space = false;
  while (i < s.size()) {
    auto d = dovek_text::decode(s, i);
    std::string_view piece = s.substr(i, d.len);
    if (dovek_text::is_white_space(d.c)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(piece);
    }
    i += d.len;
  }
  return out;
}

// The first `n` characters, or the whole text.
std::optional<std::string> truncate_chars(std::string_view s, size_t limit, size_t keep) {
  // `cut` is the byte offset at which character number `keep`, counted from zero, begins, so a
  // multi-byte character is not split. Counting runs to the end because `limit` is judged on the
  // whole text. Nothing comes back when the text fits; `keep` must not exceed `limit`, or `cut`
  // may stay unset.
  size_t count = 0, i = 0, cut = std::string::npos;
  while (i < s.size()) {
    if (count == keep) cut = i;
    i += dovek_text::decode(s, i).len;
    ++count;
  }
  if (count <= limit) return std::nullopt;
  return std::string(s.substr(0, cut));
}

std::string api_sentence(const DovekError::Api& e) {
  // Goes first because a 402 gives a denial whatever its body, so the branches below never see
  // that status.
  if (auto denial = billing::from_api_error(e.status, e.message))
    return std::string(billing::sentence(*denial)) + " " + std::string(billing::kBillingPageUrl);
  // Searches the raw body, so it also works when the body is not JSON.
  if (e.status == 400 && e.message.find("image exceeds") != std::string::npos)
    return "The attached image is too large for this model.";
  if (e.status == 400 || e.status == 422) {
    if (auto message = sanitize_provider_message(e.message)) return "API request rejected: " + *message;
    return "API request rejected: The request could not be sent as formed.";
  }
  if (e.status == 401) return "Authentication expired. Run velmora login.";
  if (e.status == 429) return "Rate limit reached. Try again later.";
  if (e.status >= 500 && e.status <= 599)
    return "API service error (" + std::to_string(e.status) + "). Try again shortly.";
  // Statuses without a branch, such as 403, show their number but nothing of the body.
  return "API request failed (" + std::to_string(e.status) + "). Try again.";
}

}  // namespace

std::optional<std::string> sanitize_provider_message(std::string_view body) {
  auto value = dovek_formats::json::parse(body);
  if (!value) return std::nullopt;
  const dovek_formats::json::Value* message = nullptr;
  // The top-level "message" is read only when "error" has none. An error message of another type,
  // such as 5, is refused without trying the top level.
  if (const auto* error = value->find("error")) message = error->find("message");
  if (!message) message = value->find("message");
  if (!message || !message->is_string()) return std::nullopt;
  // Must come before the marker search: "request" and "id" split by a line break would otherwise
  // slip past "request id".
  std::string text = collapse_white_space(message->as_string());
  if (text.empty()) return std::nullopt;
  std::string lower = dovek_text::to_ascii_lower(text);
  for (std::string_view marker : kMarkers)
    if (lower.find(marker) != std::string::npos) return std::nullopt;
  if (text.front() == '<' || text.front() == '[' || text.front() == '{') return std::nullopt;
  if (text.find_first_of("{}") != std::string::npos) return std::nullopt;
  // 217 characters and three dots make 220, so a shortened message is no longer than the longest
  // uncut one.
  if (auto head = truncate_chars(text, /*limit=*/220, /*keep=*/217)) return *head + "...";
  return text;
}

std::optional<std::string> person_sentence(const DovekError& error) {
  using E = DovekError;
  if (error.is<E::ModelStream>() || error.is<E::InvalidContextCapacity>() ||
      error.is<E::DocumentContextUnavailable>() || error.is<E::CompactionDidNotReduce>() ||
      error.is<E::ContextBudget>() || error.is<E::EmptyCompactionSummary>() ||
      error.is<E::AttachmentRequestTooLarge>() || error.is<E::ChatRequestTooLarge>())
    return error.to_string();
  if (error.is<E::ContextCapacityUnavailable>())
    return "This model has no reported context capacity. Set its provider/model entry in model_context_windows in "
           "config.toml, or select a model with context metadata.";
  if (const auto* e = error.get<E::InputPreparation>()) {
    dovek_log::warn(kTarget, "steering preparation failed", {{"message", e->message}});
    return "Could not prepare your message. It remains queued; press Enter to retry.";
  }
  if (error.is<E::TokenExpired>()) return "Authentication expired. Run velmora login.";
  if (const auto* e = error.get<E::ApiUrlRedirect>()) {
    dovek_log::warn(kTarget, "rendering sanitized API URL redirect inline",
                    {{"suggested_api_url", e->suggested_api_url ? *e->suggested_api_url : "<unknown>"}});
    return "API URL redirects. Update api_url to the final API URL.";
  }
  if (const auto* e = error.get<E::Api>()) {
    std::string sentence = api_sentence(*e);
    std::string status = std::to_string(e->status);
    dovek_log::warn(kTarget, "rendering sanitized API error inline",
                    {{"status", status}, {"raw_message", e->message}, {"display_message", sentence}});
    return sentence;
  }
  if (const auto* e = error.get<E::StreamInterrupted>()) {
    dovek_log::warn(kTarget, "rendering sanitized stream interruption inline", {{"raw_message", e->message}});
    return "API stream interrupted. Please retry.";
  }
  if (const auto* e = error.get<E::StreamIdleTimeout>()) {
    std::string secs = std::to_string(e->secs);
    dovek_log::warn(kTarget, "rendering stream idle timeout inline", {{"secs", secs}});
    return "API stream stopped responding. Please retry.";
  }
  if (const auto* e = error.get<E::Http>()) {
    std::string text = e->error.to_string();
    dovek_log::warn(kTarget, "rendering sanitized HTTP API error inline", {{"error", text}});
    return "API request failed. Check your connection and retry.";
  }
  // Reached by variants not tested above, such as NotAuthenticated and ToolDenied.
  return std::nullopt;
}

}  // namespace dovek_core::error::person
