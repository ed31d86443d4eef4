#pragma once

// Fetching the gateway's model listing, with retries.

#include <cstdint>
#include <expected>
#include <stop_token>
#include <variant>

#include "dovek-core/error.h"
#include "dovek-core/gateway/chat/retry_open.h"
#include "dovek-core/gateway/models.h"
#include "dovek-core/retry.h"
#include "http/client.h"

namespace dovek_core::gateway::models {

// Retries a retryable transport error while attempts remain; otherwise Http.
[[nodiscard]] std::variant<chat::retry_open::Retry, DovekError> classify_models_transport_error(
    dovek_http::Error error, const retry::RetryPolicy& policy, uint32_t attempt);

// 200 ms base, 3 attempts.
retry::RetryPolicy models_retry_policy();

// The 30-second whole-request limit and no redirects.
dovek_http::Client models_client();

// GET <base>/v1/models, with the bearer token unless the provider takes no key (`no_key`);
// 5xx and retryable transport errors are retried. The models in the gateway's order. A stop
// request ends the exchange or the wait with a cancelled Http error.
[[nodiscard]] std::expected<std::vector<Model>, DovekError> fetch_model_list(const dovek_http::Client& client,
                                                                             const std::string& base_url,
                                                                             const std::string& token, bool no_key,
                                                                             const chat::retry_open::Sleep& sleep = {},
                                                                             std::stop_token stop = {});

}  // namespace dovek_core::gateway::models
