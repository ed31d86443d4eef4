#pragma once

// One OAuth client at one OpenID issuer, the issuer's token answers, and how a fresh answer
// becomes the stored login with the account's identity.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "dovek-auth/error.h"
#include "dovek-auth/token.h"
#include "formats/codec_fwd.h"

namespace dovek_formats::json {
class Value;
}

namespace dovek_auth::oauth {

struct OAuthConfig {
  std::string issuer;
  std::string audience;
  std::string client_id;
  std::string scope;

  static OAuthConfig for_main_account(std::string issuer, std::string audience);

  // The issuer without trailing slashes, then the endpoint's path.
  std::string endpoint(std::string_view path) const;
  std::string token_url() const { return endpoint("/oauth2/token"); }
  std::string authorize_url() const { return endpoint("/oauth2/auth"); }
  std::string device_url() const { return endpoint("/oauth2/device/auth"); }
  std::string userinfo_url() const { return endpoint("/userinfo"); }
};

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  uint64_t expires_in = 0;
  std::optional<std::string> id_token;
};

struct OAuthErrorResponse {
  std::string error;
  std::optional<std::string> error_description;
};

struct UserinfoIdentity {
  std::optional<std::string> email;
  std::optional<std::string> subject;
};

// The record for a fresh answer: expiry from now, e-mail and subject from the ID token's payload
// (not verified: it came straight from the issuer over our own request). `overflow_error` when
// the expiry cannot be represented.
[[nodiscard]] std::expected<token::StoredToken, AuthError> stored_token_from_response(const OAuthConfig& config,
                                                                                      const TokenResponse& response,
                                                                                      AuthError overflow_error);

// Completes a missing e-mail or subject from the issuer's "/userinfo"; failures become warnings.
// Blocks on the request.
void fill_identity_from_userinfo(const OAuthConfig& config, token::StoredToken& token, bool console);
UserinfoIdentity identity_from_userinfo_claims(const dovek_formats::json::Value& claims);
void apply_userinfo_result(token::StoredToken& token, const std::expected<UserinfoIdentity, AuthError>& result);
void warn_for_missing_identity(const token::StoredToken& token, bool console);

// Where console texts go (standard error by default; tests capture them).
void write_console(std::string_view text);
void set_console_sink(void (*sink)(std::string_view));

}  // namespace dovek_auth::oauth

namespace dovek_auth::pkce {

struct Pkce {
  std::string verifier;
  std::string challenge;

  static Pkce generate();
  // The S256 challenge of a verifier.
  static std::string challenge_of(std::string_view verifier);
};

// 64 lower-case hexadecimal characters from 32 random bytes.
std::string random_state();
// Base64 with the URL-safe alphabet, no padding.
std::string base64url(std::string_view bytes);
// The reverse; none for padding, a character outside the alphabet or non-zero unused bits.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace dovek_auth::pkce

DOVEK_DECLARE_CODEC(dovek_auth::oauth::TokenResponse);
DOVEK_DECLARE_CODEC(dovek_auth::oauth::OAuthErrorResponse);
