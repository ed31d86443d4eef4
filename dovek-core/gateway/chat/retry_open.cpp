/*
 * Sends a chat request and sends it again after transport failures and 5xx answers, with growing
 * waits between attempts. Two limits apply together: the attempts of the serving mode's policy,
 * and a retry counter that the caller may share between several openings. open_chat_async drives
 * the loop, building a fresh request each time, and hands back a successful response with its body
 * still unread. A stop request ends the loop with a Cancelled error.
 */
#include "dovek-core/gateway/chat/retry_open.h"

#include "async/awaitable.h"
#include "async/backoff.h"
#include "async/channel.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-core/api_http.h"
#include "dovek-telemetry/model.h"
#include "formats/json_write.h"
#include "log/log.h"
#include "text/charset.h"

namespace dovek_core::gateway::chat::retry_open {

namespace telemetry {
using dovek_telemetry::model::ErrorKind;
using dovek_telemetry::model::Outcome;
using dovek_telemetry::model::attempt::ModelAttempt;
}  // namespace telemetry

namespace {
constexpr std::string_view kTarget = "dovek_core::gateway::chat::retry_open";
}  // namespace

// Ends after `delay` or on a stop, without saying which; a caller that needs to know asks its
// token.
dovek_async::Async<void> sleep_unless_stopped(std::chrono::milliseconds delay, std::stop_token stop) {
  auto ex = co_await dovek_async::current_executor();
  auto wake = std::make_shared<dovek_async::Wakeup>(ex);
  // Registered before the check below, so a stop that lands between the two still notifies. If the
  // stop came earlier, the callback runs right here and the check skips the wait.
  std::stop_callback on_stop(stop, [wake] { wake->notify(); });
  if (!stop.stop_requested()) {
    wake->notify_at(std::chrono::steady_clock::now() + delay);
    auto waiting = wake->wait();
    co_await std::move(waiting);
  }
}

dovek_http::ClientOptions api_client_builder() {
  dovek_http::ClientOptions options;
  // A redirect has to come back as a response for open_chat_async to report it as an error.
  options.follow_redirects = false;
  return options;
}

dovek_http::Client chat_client() {
  auto options = api_client_builder();
  options.connect_timeout = std::chrono::seconds(30);
  return dovek_http::Client(options);
}

// Trailing slashes go first, so "base//" and "/v1" join as "base/v1".
std::string endpoint_url(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url(base_url);
  url += path;
  return url;
}

retry::RetryPolicy chat_retry_policy(ServingMode mode) {
  // The count includes the first send: 5 attempts mean at most 4 retries, and 1 means none.
  return retry::RetryPolicy{std::chrono::milliseconds(200), mode == ServingMode::Standard ? 5u : 1u};
}

// Builds one of two forms: the encoded body with a bearer token, or, for `ollama`, an adjusted
// value tree with no token.
std::expected<dovek_http::Request, DovekError> chat_request_builder(const std::string& url, const std::string& token,
                                                                    bool ollama, const ChatRequest& request) {
  dovek_http::Request http{"POST", url, {}, {}};
  if (!ollama) {
    // Checked before the token goes into a header and before the work of encoding.
    if (auto refused = api_http::plain_http_credential_error(url)) return std::unexpected(std::move(*refused));
    auto body = envelope::encode(request);
    if (!body) return std::unexpected(body.error());
    http.headers.push_back({"Authorization", "Bearer " + token, true});
    http.headers.push_back({"Content-Type", "application/json"});
    http.body = std::move(*body);
    return http;
  }
  // The tree form is used because members must be removed and replaced before the text is written.
  auto value = request.serialize();
  if (!value) return std::unexpected(value.error());
  if (value->is_object()) {
    auto& object = value->as_object();
    object.erase("serving_mode");
    // Sets the member even when the request left it out, and overrides whatever effort the request
    // asked for.
    object.insert_or_assign("reasoning_effort", dovek_formats::json::Value("none"));
  }
  std::string body;
  // A starting size; longer bodies make the string grow.
  body.reserve(128);
  dovek_formats::Writer writer(body);
  writer.value(*value);
  http.headers.push_back({"Content-Type", "application/json"});
  http.body = std::move(body);
  return http;
}

// Cancelled is not among these kinds, so a cancelled send is not taken for a passing fault.
bool is_retryable_transport_error(const dovek_http::Error& error) {
  using K = dovek_http::ErrorKind;
  return error.kind == K::Timeout || error.kind == K::Connect || error.kind == K::Request || error.kind == K::Body;
}

// Either counts a retry and returns Retry, or returns the error and leaves the counter alone.
// `attempt` starts at 1: with a maximum of 5, a failure on attempt 5 is final, and so is one on
// attempt 2 if the counter already stands at 4.
std::variant<Retry, DovekError> classify_chat_transport_error(dovek_http::Error error, uint32_t attempt,
                                                              const retry::RetryPolicy& policy,
                                                              uint32_t& transport_retries) {
  if (attempt >= policy.max_attempts || transport_retries >= 4 || !is_retryable_transport_error(error))
    return DovekError(DovekError::Http{std::move(error)});
  ++transport_retries;
  std::string text = error.to_string(), a = std::to_string(attempt), m = std::to_string(policy.max_attempts);
  dovek_log::debug(kTarget, "chat request failed with retryable transport error",
                   {{"error", text}, {"attempt", a}, {"max_attempts", m}});
  return Retry{};
}

dovek_async::Async<std::expected<dovek_http::Response, DovekError>> open_chat_async(const dovek_http::Client& client,
                                                                                    const ChatRequest& request,
                                                                                    OpenOptions options) {
  const std::string url = endpoint_url(options.base_url, "/v1/chat/completions");
  const retry::RetryPolicy policy = chat_retry_policy(request.serving_mode);
  uint32_t fresh_retries = 0;
  // Transport failures and 5xx answers draw on this one counter. Without a shared one, it starts
  // at 0 for this opening.
  uint32_t& retries = options.retries ? *options.retries : fresh_retries;
  // No condition is needed: both retry branches require an attempt below the maximum, and the
  // other outcomes return.
  for (uint32_t attempt = 1;; ++attempt) {
    // Also catches a stop that came during the back-off, including one that an injected sleep did
    // not notice.
    if (options.stop.stop_requested())
      co_return std::unexpected(DovekError::Http{{dovek_http::ErrorKind::Cancelled, url, "cancelled"}});
    // Built anew for each attempt, because the previous one was moved into its send.
    auto http = chat_request_builder(url, options.token, options.ollama, request);
    if (!http) co_return std::unexpected(http.error());
    // One attempt span per send, a child of the request that the caller's scope names.
    auto span = telemetry::ModelAttempt::start(attempt > 1);
    // The body moves into the exchange: a long conversation's request is held once, not twice.
    auto sending =
        client.send_async(telemetry::ModelAttempt::inject_gateway_context(span, std::move(*http)), options.stop);
    auto response = co_await std::move(sending);
    // The closing calls consume the span, and the branches exclude one another, so an attempt is
    // recorded once.
    if (span) {
      if (response) std::move(*span).response(response->status());
      else if (response.error().kind == dovek_http::ErrorKind::Cancelled)
        std::move(*span).attempt_attributes(telemetry::Outcome::Cancelled, telemetry::ErrorKind::None, "none");
      else
        std::move(*span).attempt_attributes(
            telemetry::Outcome::Failed,
            response.error().is_timeout() ? telemetry::ErrorKind::Timeout : telemetry::ErrorKind::Transport, "none");
    }
    if (!response) {
      if (response.error().kind == dovek_http::ErrorKind::Cancelled)
        co_return std::unexpected(DovekError::Http{response.error()});
      auto verdict = classify_chat_transport_error(response.error(), attempt, policy, retries);
      if (auto* error = std::get_if<DovekError>(&verdict)) co_return std::unexpected(std::move(*error));
    } else {
      if (auto redirect = api_http::redirect_error(*response)) co_return std::unexpected(std::move(*redirect));
      uint16_t status = response->status();
      // Returned ahead of the general error path: a 401 is neither retried nor has its body read.
      if (status == 401) co_return std::unexpected(DovekError::TokenExpired{});
      if (status >= 200 && status <= 299) co_return std::move(*response);
      // With the shared counter at 3, one more retry is allowed; the next 5xx finds it at 4 and
      // falls to the final error below.
      if (status >= 500 && status <= 599 && attempt < policy.max_attempts && retries < 4) {
        ++retries;
        std::string s = std::to_string(status), a = std::to_string(attempt), m = std::to_string(policy.max_attempts);
        dovek_log::debug(kTarget, "chat request returned retryable status",
                         {{"status", s}, {"attempt", a}, {"max_attempts", m}});
      } else {
        // The prefix limit keeps a huge error page from being read whole.
        auto reading = response->text_prefix_async(dovek_http::kErrorBodyLimit);
        auto body = co_await std::move(reading);
        // If reading the body fails, the status is still reported, with an empty text.
        co_return std::unexpected(DovekError::api(
            status, body ? dovek_text::body_text(*body, response->header("content-type")) : std::string()));
      }
    }
    // Only the two retry cases get here. The wait grows with the attempt number, from about 200 ms
    // after the first to about 1600 ms after the fourth.
    auto delay = dovek_async::backoff::exponential(policy.base, attempt);
    if (options.sleep) {
      // The hook is not given the stop token; the check at the head of the loop covers it.
      options.sleep(delay);
    } else {
      auto sleeping = sleep_unless_stopped(delay, options.stop);
      co_await std::move(sleeping);
    }
  }
}

std::expected<dovek_http::Response, DovekError> open_chat(const dovek_http::Client& client, const ChatRequest& request,
                                                          const OpenOptions& options) {
  std::optional<std::expected<dovek_http::Response, DovekError>> out;
  // The calling thread runs the coroutine to its end, so `out` is filled before it is read.
  dovek_async::run_here(dovek_async::into(open_chat_async(client, request, options), out));
  return std::move(*out);
}

}  // namespace dovek_core::gateway::chat::retry_open
