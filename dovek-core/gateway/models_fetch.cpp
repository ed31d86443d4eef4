/*
 * Fetches the model listing over HTTP in a bounded retry loop. Each pass checks for a stop, sends
 * a newly built request, and either returns or falls through to the back-off at the bottom. Only a
 * retryable transport error, or a 5xx status with attempts left, gets that far. Transport errors
 * are judged by classify_models_transport_error and statuses by the loop itself, both against the
 * same policy.
 */
#include "dovek-core/gateway/models_fetch.h"

#include <semaphore>
#include <stop_token>

#include "async/backoff.h"
#include "dovek-core/api_http.h"
#include "formats/record.h"
#include "log/log.h"
#include "text/charset.h"

namespace dovek_core::gateway::models {

namespace {
constexpr std::string_view kTarget = "dovek_core::gateway::models";
}  // namespace

std::variant<chat::retry_open::Retry, DovekError> classify_models_transport_error(dovek_http::Error error,
                                                                                  const retry::RetryPolicy& policy,
                                                                                  uint32_t attempt) {
  // Attempts count from 1, so with max_attempts 3 the failure of attempt 3 is returned even when
  // its kind is retryable.
  if (attempt >= policy.max_attempts || !chat::retry_open::is_retryable_transport_error(error))
    return DovekError(DovekError::Http{std::move(error)});
  std::string text = error.to_string(), a = std::to_string(attempt), m = std::to_string(policy.max_attempts);
  dovek_log::debug(kTarget, "model list request failed with retryable transport error",
                   {{"error", text}, {"attempt", a}, {"max_attempts", m}});
  return chat::retry_open::Retry{};
}

retry::RetryPolicy models_retry_policy() { return {std::chrono::milliseconds(200), 3}; }

dovek_http::Client models_client() {
  auto options = chat::retry_open::api_client_builder();
  options.timeout = std::chrono::seconds(30);
  return dovek_http::Client(options);
}

std::expected<std::vector<Model>, DovekError> fetch_model_list(const dovek_http::Client& client,
                                                               const std::string& base_url, const std::string& token,
                                                               bool no_key, const chat::retry_open::Sleep& sleep,
                                                               std::stop_token stop) {
  const std::string url = chat::retry_open::endpoint_url(base_url, "/v1/models");
  const retry::RetryPolicy policy = models_retry_policy();
  // Checked before the first request, so a refused URL is never sent the token. A keyless request
  // carries no credential and skips the check.
  if (!no_key)
    if (auto refused = api_http::plain_http_credential_error(url)) return std::unexpected(std::move(*refused));
  // The loop has no bound of its own: both retry paths compare attempt with max_attempts, and
  // every other outcome returns.
  for (uint32_t attempt = 1;; ++attempt) {
    if (stop.stop_requested())
      return std::unexpected(DovekError::Http{{dovek_http::ErrorKind::Cancelled, url, "cancelled"}});
    dovek_http::Request request{"GET", url, {}, {}};
    if (!no_key) request.headers.push_back({"Authorization", "Bearer " + token, true});
    auto response = client.send(request, stop);
    if (!response) {
      auto verdict = classify_models_transport_error(response.error(), policy, attempt);
      if (auto* error = std::get_if<DovekError>(&verdict)) return std::unexpected(std::move(*error));
    } else {
      if (auto redirect = api_http::redirect_error(*response)) return std::unexpected(std::move(*redirect));
      uint16_t status = response->status();
      // Without a key there is no token to expire, so a keyless 401 becomes an ordinary API error
      // below.
      if (status == 401 && !no_key) return std::unexpected(DovekError::TokenExpired{});
      if (status >= 200 && status <= 299) {
        auto body = response->text_within(kModelListLimit);
        if (!body) return std::unexpected(DovekError::Http{body.error()});
        // Read as ModelsResponse and not through read_model_list, so a bare array of model objects
        // is a decode error here. Decode errors are not retried.
        auto listing = dovek_formats::from_json<ModelsResponse>(*body);
        if (!listing)
          return std::unexpected(
              DovekError::Http{{dovek_http::ErrorKind::Decode, response->url(), listing.error().to_string()}});
        return std::move(listing->data);
      }
      // A 503 on attempts 1 and 2 is retried; on attempt 3 it takes the else branch and is
      // returned with its body text.
      if (status >= 500 && status <= 599 && attempt < policy.max_attempts) {
        std::string s = std::to_string(status), a = std::to_string(attempt), m = std::to_string(policy.max_attempts);
        dovek_log::debug(kTarget, "model list request returned retryable status",
                         {{"status", s}, {"attempt", a}, {"max_attempts", m}});
      } else {
        // If the error body cannot be read, the status is still reported, with empty text.
        auto body = response->text_prefix(dovek_http::kErrorBodyLimit);
        return std::unexpected(DovekError::api(
            status, body ? dovek_text::body_text(*body, response->header("content-type")) : std::string()));
      }
    }
    auto delay = dovek_async::backoff::exponential(policy.base, attempt);
    // A caller's sleep replaces the wait and is not given the stop token; a stop made meanwhile is
    // seen at the top of the next pass.
    if (sleep) {
      sleep(delay);
    } else {
      // The back-off ends early when the stop is asked for, at once when it was already.
      std::binary_semaphore stopped(0);
      // Declared after the semaphore so that it is destroyed first: the callback cannot run on a
      // semaphore that is gone.
      std::stop_callback on_stop(stop, [&stopped] { stopped.release(); });
      (void)stopped.try_acquire_for(delay);
    }
  }
}

}  // namespace dovek_core::gateway::models
