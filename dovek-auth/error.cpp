/*
 * Builds the AuthError variants that carry more than a kind and a short text, and renders all
 * variants for people. The factories fix the message when the error is made, keeping a wrapped I/O
 * or HTTP error beside it where there is one. to_string then picks by kind and joins fixed wording
 * with the stored fields, and cause adds a second text only for an untrusted certificate.
 */
#include "dovek-auth/error.h"

#include "formats/found_values.h"

namespace dovek_auth::error {

AuthError::AuthError(const AuthError&) = default;
// A moved-from error keeps its kind, status and permanent flag, as these are plain values; its
// message, ports and wrapped errors should not be relied on.
AuthError::AuthError(AuthError&&) noexcept = default;
AuthError& AuthError::operator=(const AuthError&) = default;
AuthError& AuthError::operator=(AuthError&&) noexcept = default;
AuthError::~AuthError() = default;

AuthError AuthError::no_free_port(std::vector<uint16_t> tried) {
  // The message stays empty for this kind; to_string builds the text from the ports.
  AuthError e(Kind::NoFreePort);
  e.tried_ = std::move(tried);
  return e;
}

AuthError AuthError::refresh_failed(bool permanent, std::string message) {
  AuthError e = with_message(Kind::RefreshFailed, std::move(message));
  // The flag does not show in the text, so code that must tell a final refusal from a passing one
  // has to ask permanent().
  e.permanent_ = permanent;
  return e;
}

AuthError AuthError::io(dovek_fs::io::IoError err) {
  // The text is taken before `err` is moved away on the next line; swapping the two would read a
  // moved-from error.
  AuthError e = with_message(Kind::Io, err.message());
  e.io_ = std::move(err);
  return e;
}

AuthError AuthError::tls_untrusted(std::string issuer, dovek_http::Error source) {
  // Here message_ holds the issuer, not an error text; the HTTP error is kept apart for to_string
  // and cause.
  AuthError e = with_message(Kind::TlsUntrustedAuthIssuer, std::move(issuer));
  e.http_ = std::move(source);
  return e;
}

AuthError AuthError::http(dovek_http::Error err) {
  AuthError e = with_message(Kind::Http, err.to_string());
  e.http_ = std::move(err);
  return e;
}

// The stored login and the issuer's answers are read through here: a misplaced value is named by
// its kind only, since what stood there may be a token and the text is logged and printed.
AuthError AuthError::json(dovek_formats::ReadError err) {
  // This has to come before to_string, which puts the message into the final text together with
  // its position.
  err.message = dovek_formats::without_found_values(err.message);
  return with_message(Kind::Json, err.to_string());
}

AuthError AuthError::json_write(std::string message) { return with_message(Kind::Json, std::move(message)); }

std::string AuthError::to_string() const {
  switch (kind_) {
    case Kind::NotLoggedIn:
      return "not logged in \u2014 run `velmora login` (auth is now file-only; previous keychain logins are no "
             "longer used)";
    case Kind::Cancelled:
      return "login was cancelled or timed out";
    case Kind::StableIdentityMissing:
      return "stored login has no stable account identity; sign in again";
    case Kind::AccountChanged:
      return "stored login changed accounts; start a new session";
    case Kind::NoFreePort: {
      std::string list;
      // The separator goes before each port but the first: 48576 and 48577 give "48576, 48577",
      // and an empty list gives "tried []".
      for (size_t i = 0; i < tried_.size(); ++i) list += (i ? ", " : "") + std::to_string(tried_[i]);
      return "could not bind to any callback port (tried [" + list + "])";
    }
    case Kind::CallbackError:
      return "OAuth callback returned an error: " + message_;
    case Kind::StateMismatch:
      return "OAuth state mismatch \u2014 possible CSRF; rerun `velmora login`";
    case Kind::Exchange:
      return "token exchange failed (" + std::to_string(status_) + "): " + message_;
    case Kind::DeviceStart:
      return "device authorization failed (" + std::to_string(status_) + "): " + message_;
    case Kind::DevicePoll:
      return "device token polling failed (" + std::to_string(status_) + "): " + message_;
    case Kind::DeviceDenied:
      return "device login was denied";
    case Kind::DeviceExpired:
      return "device login code expired";
    case Kind::Browser:
      return "could not open browser: " + message_;
    case Kind::RefreshFailed:
      return "refresh failed: " + message_;
    case Kind::TlsUntrustedAuthIssuer:
      return "TLS certificate for auth issuer `" + message_ +
             "` is not trusted by this machine. For staging auth, install the staging mkcert/private CA in this "
             "host's OS trust store. Original error: " +
             (http_ ? http_->to_string() : std::string());
    case Kind::Io:
    case Kind::Http:
    case Kind::Json:
      return message_;
  }
  // Each enumerator returns above, so this is reached only by a value outside the enum.
  return message_;
}

std::optional<std::string> AuthError::cause() const {
  // An error of kind Http also fills http_, but its message is already that error's whole text, so
  // it reports no cause.
  if (kind_ == Kind::TlsUntrustedAuthIssuer && http_) return http_->to_string();
  // The wrapped I/O, HTTP and JSON errors of this tree carry no cause of their own.
  return std::nullopt;
}

}  // namespace dovek_auth::error
