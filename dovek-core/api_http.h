#pragma once

// Redirect answers of the gateway: never followed, reported with the new origin when it moved.

#include <optional>

#include "dovek-core/error.h"
#include "http/client.h"

namespace dovek_core::api_http {

// Nothing unless the status is 3xx; then ApiUrlRedirect, suggesting the Location's origin when
// it differs from the response's.
[[nodiscard]] std::optional<DovekError> redirect_error(const dovek_http::Response& response);

// The same from the parts of a response.
[[nodiscard]] std::optional<DovekError> redirect_error(uint16_t status, std::string_view response_url,
                                                       const std::optional<std::string>& location);

// The bearer token travels only over https, or over plain http to this machine (a loopback
// address or "localhost"). Otherwise a Config error naming the host.
[[nodiscard]] std::optional<DovekError> plain_http_credential_error(std::string_view url);

}  // namespace dovek_core::api_http
