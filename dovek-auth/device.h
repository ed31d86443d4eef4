/*
 * Declares the state and results of one device login. begin yields a PendingDeviceAuthorization,
 * instructions() copies out what the user must see, and wait_for_token consumes the object, so the
 * instructions have to be taken first. wait_for_approval runs that whole sequence with console
 * output.
 */
#pragma once

// Device sign-in: the device authorization grant for terminals without a local browser.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-auth/error.h"
#include "dovek-auth/oauth.h"
#include "dovek-auth/storage.h"
#include "formats/codec_fwd.h"
#include "http/client.h"

namespace dovek_auth::device {

struct DeviceAuthResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  // In seconds. wait_for_token counts it from its own start, not from the moment the answer
  // arrived.
  uint64_t expires_in = 0;
  // Seconds between polls. wait_for_token uses 5 when it is absent and raises 0 to 1, so polling
  // never spins.
  std::optional<uint64_t> interval;
};

struct DeviceInstructions {
  std::string verification_uri;
  std::string user_code;
  std::optional<std::string> verification_uri_complete;
};

// Result of one poll. Pending and SlowDown keep the loop going, and the other kinds end it.
struct PollOutcome {
  enum class Kind { Pending, SlowDown, Denied, Expired, Token, Failed } kind = Kind::Failed;
  // The HTTP status for Token and Failed; 0 for the other kinds.
  uint16_t status = 0;
  std::string message;
  // Filled for Kind::Token and empty otherwise, so check kind before dereferencing it.
  std::optional<oauth::TokenResponse> token;
};

class PendingDeviceAuthorization {
 public:
  [[nodiscard]] static dovek_async::Async<std::expected<PendingDeviceAuthorization, AuthError>> begin(
      oauth::OAuthConfig config, dovek_async::Executor blocking);
  // The blocking half of begin.
  [[nodiscard]] static std::expected<PendingDeviceAuthorization, AuthError> begin_blocking(oauth::OAuthConfig config);

  DeviceInstructions instructions() const;
  const DeviceAuthResponse& response() const { return response_; }

  // Polls until the user approves, then saves the login. Waits between polls are timers of the
  // runtime; abandoning the operation stops the polling.
  [[nodiscard]] dovek_async::Async<std::expected<token::StoredToken, AuthError>> wait_for_token(
      std::shared_ptr<storage::TokenStorage> storage, bool console, dovek_async::Executor blocking) &&;

 private:
  // Private, so an instance starts from a parsed answer obtained through begin or begin_blocking.
  PendingDeviceAuthorization(DeviceAuthResponse r, oauth::OAuthConfig c, dovek_http::Client client)
      : response_(std::move(r)), config_(std::move(c)), client_(std::move(client)) {}
  [[nodiscard]] std::expected<PollOutcome, AuthError> poll_once() const;

  DeviceAuthResponse response_;
  oauth::OAuthConfig config_;
  dovek_http::Client client_;
};

PollOutcome classify_poll_error(uint16_t status, std::string_view body, const std::string& client_id);
std::string describe_error_body(std::string_view body, const std::string& client_id);

[[nodiscard]] dovek_async::Async<std::expected<token::StoredToken, AuthError>> wait_for_approval(
    oauth::OAuthConfig config, std::shared_ptr<storage::TokenStorage> storage, dovek_async::Executor blocking);
[[nodiscard]] dovek_async::Async<std::expected<token::StoredToken, AuthError>> login_with_device_code(
    oauth::OAuthConfig config, dovek_async::Executor blocking);

}  // namespace dovek_auth::device

DOVEK_DECLARE_CODEC(dovek_auth::device::DeviceAuthResponse);
