#pragma once

// The one error of sign-in, token storage and refresh. Its texts are shown to people unchanged,
// so none of them ever carries a token, a code or a verifier.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "formats/errors.h"
#include "fs/io_error.h"
#include "http/client.h"

namespace dovek_auth::error {

class AuthError {
 public:
  enum class Kind : uint8_t {
    NotLoggedIn,
    Cancelled,
    StableIdentityMissing,
    AccountChanged,
    NoFreePort,
    CallbackError,
    StateMismatch,
    Exchange,
    DeviceStart,
    DevicePoll,
    DeviceDenied,
    DeviceExpired,
    Browser,
    RefreshFailed,
    Io,
    TlsUntrustedAuthIssuer,
    Http,
    Json,
  };

  [[nodiscard]] static AuthError not_logged_in() { return AuthError(Kind::NotLoggedIn); }
  [[nodiscard]] static AuthError cancelled() { return AuthError(Kind::Cancelled); }
  [[nodiscard]] static AuthError stable_identity_missing() { return AuthError(Kind::StableIdentityMissing); }
  [[nodiscard]] static AuthError account_changed() { return AuthError(Kind::AccountChanged); }
  [[nodiscard]] static AuthError no_free_port(std::vector<uint16_t> tried);
  [[nodiscard]] static AuthError callback_error(std::string text) {
    return with_message(Kind::CallbackError, std::move(text));
  }
  [[nodiscard]] static AuthError state_mismatch() { return AuthError(Kind::StateMismatch); }
  [[nodiscard]] static AuthError exchange(uint16_t status, std::string message) {
    return with_status(Kind::Exchange, status, std::move(message));
  }
  [[nodiscard]] static AuthError device_start(uint16_t status, std::string message) {
    return with_status(Kind::DeviceStart, status, std::move(message));
  }
  [[nodiscard]] static AuthError device_poll(uint16_t status, std::string message) {
    return with_status(Kind::DevicePoll, status, std::move(message));
  }
  [[nodiscard]] static AuthError device_denied() { return AuthError(Kind::DeviceDenied); }
  [[nodiscard]] static AuthError device_expired() { return AuthError(Kind::DeviceExpired); }
  [[nodiscard]] static AuthError browser(std::string text) { return with_message(Kind::Browser, std::move(text)); }
  [[nodiscard]] static AuthError refresh_failed(bool permanent, std::string message);
  [[nodiscard]] static AuthError io(dovek_fs::io::IoError e);
  [[nodiscard]] static AuthError tls_untrusted(std::string issuer, dovek_http::Error source);
  [[nodiscard]] static AuthError http(dovek_http::Error e);
  [[nodiscard]] static AuthError json(dovek_formats::ReadError e);
  // A JSON writer failure, kept as its text.
  [[nodiscard]] static AuthError json_write(std::string message);

  // Copied, moved and destroyed in error.cpp only: the optional wrapped errors are not small.
  AuthError(const AuthError&);
  AuthError(AuthError&&) noexcept;
  AuthError& operator=(const AuthError&);
  AuthError& operator=(AuthError&&) noexcept;
  ~AuthError();

  Kind kind() const { return kind_; }
  uint16_t status() const { return status_; }
  const std::string& message() const { return message_; }
  bool permanent() const { return permanent_; }
  const std::vector<uint16_t>& tried() const { return tried_; }
  const std::optional<dovek_fs::io::IoError>& io_error() const { return io_; }
  const std::optional<dovek_http::Error>& http_error() const { return http_; }

  // The text for people.
  std::string to_string() const;
  // The cause's text: that of the wrapped error's own cause for the transparent variants, the
  // HTTP error for an untrusted certificate; none for the rest.
  std::optional<std::string> cause() const;

 private:
  explicit AuthError(Kind k) : kind_(k) {}
  [[nodiscard]] static AuthError with_message(Kind k, std::string m) {
    AuthError e(k);
    e.message_ = std::move(m);
    return e;
  }
  [[nodiscard]] static AuthError with_status(Kind k, uint16_t status, std::string m) {
    AuthError e = with_message(k, std::move(m));
    e.status_ = status;
    return e;
  }

  Kind kind_;
  uint16_t status_ = 0;
  bool permanent_ = false;
  std::string message_;  // the variant's text field, the issuer, or the rendered wrapped error
  std::vector<uint16_t> tried_;
  std::optional<dovek_fs::io::IoError> io_;
  std::optional<dovek_http::Error> http_;
};

}  // namespace dovek_auth::error

namespace dovek_auth {
using error::AuthError;
}  // namespace dovek_auth
