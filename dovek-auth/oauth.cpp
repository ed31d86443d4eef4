/*
 * Turns an issuer's token answer into the stored login and works out whose account it is. The
 * decoded answer gives the tokens and expiry, the ID token's payload gives e-mail and subject, and
 * a userinfo request fills in whichever is still missing. Identity is best effort: an unreadable
 * payload or a failed lookup leaves fields empty and the login stands, whereas an expiry too large
 * to represent is an error. The PKCE helpers supply the random verifier, its challenge and the
 * state value, and their base64url decoder also reads the ID token.
 */
#include "dovek-auth/oauth.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "dovek-auth/http.h"
#include "dynlib/crypto.h"
#include "formats/base64.h"
#include "formats/record.h"
#include "log/log.h"

namespace dovek_auth::oauth {

constexpr auto describe(dovek_formats::tag_t<TokenResponse>) {
  using namespace dovek_formats;
  using T = TokenResponse;
  // An answer without access_token or expires_in fails to decode; the refresh and ID tokens may be
  // absent.
  return record<T>("TokenResponse", req("access_token", &T::access_token), opt("refresh_token", &T::refresh_token),
                   req("expires_in", &T::expires_in), opt("id_token", &T::id_token));
}

constexpr auto describe(dovek_formats::tag_t<OAuthErrorResponse>) {
  using namespace dovek_formats;
  using T = OAuthErrorResponse;
  return record<T>("OAuthErrorResponse", req("error", &T::error), opt("error_description", &T::error_description));
}

}  // namespace dovek_auth::oauth

DOVEK_DEFINE_RECORD_CODEC(dovek_auth::oauth::TokenResponse);
DOVEK_DEFINE_RECORD_CODEC(dovek_auth::oauth::OAuthErrorResponse);

namespace dovek_auth::pkce {

namespace {

// A character's position is its 6-bit value, so the order matters: 'A' is 0, '-' is 62 and '_' is
// 63.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes reports success with 1. On another result this throws, because the zero-filled
  // buffer must not be used as a secret.
  if (dovek_dynlib::crypto().RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("the secure random source failed");
  return out;
}

}  // namespace

std::string base64url(std::string_view bytes) { return dovek_formats::encode_base64url(bytes); }

std::optional<std::string> base64url_decode(std::string_view text) {
  // Four characters carry three bytes. A single one left over holds 6 bits, too few for a byte, so
  // no valid text has this length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    // strchr also matches the terminating NUL of the alphabet, so a zero byte has to be ruled out
    // first or it would decode as index 64.
    const char* p = c ? std::strchr(kAlphabet, c) : nullptr;
    if (!p) return std::nullopt;
    // Collects 6 bits per character and emits a byte once 8 are held; bits already emitted shift
    // out of the top of the unsigned value. For "TQ" the values 19 and 16 give 010011 010000: the
    // first eight bits are 'M' and the four left are zero, so it is accepted. "TR" would leave
    // 0001 and is rejected after the loop.
    acc = (acc << 6) | uint32_t(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  if (bits && (acc & ((1u << bits) - 1))) return std::nullopt;  // unused bits must be zero
  return out;
}

std::string Pkce::challenge_of(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash covers the verifier's base64url text, not the 32 random bytes behind it, because the
  // issuer sees and hashes that text.
  dovek_dynlib::crypto().SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Pkce Pkce::generate() {
  Pkce p;
  // 32 bytes encode to 43 characters without padding, the shortest verifier PKCE permits.
  p.verifier = base64url(random_bytes(32));
  p.challenge = challenge_of(p.verifier);
  return p;
}

std::string random_state() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Taken as unsigned so that b >> 4 stays within 0 to 15; a negative char would index before the
  // table. The byte 0xAF becomes "af".
  for (unsigned char b : random_bytes(32)) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace dovek_auth::pkce

namespace dovek_auth::oauth {

namespace {

constexpr std::string_view kTarget = "dovek_auth::oauth";

void stderr_sink(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}
// Atomic, so the sink can be swapped while another thread writes. It starts at standard error and
// is never null, so write_console calls it without a check.
std::atomic<void (*)(std::string_view)> g_console{&stderr_sink};

}  // namespace

void write_console(std::string_view text) { g_console.load()(text); }
void set_console_sink(void (*sink)(std::string_view)) { g_console.store(sink ? sink : &stderr_sink); }

OAuthConfig OAuthConfig::for_main_account(std::string issuer, std::string audience) {
  return OAuthConfig{std::move(issuer), std::move(audience), "velmora-dovek",
                     "openid offline_access email profile models:read chat:stateless compute:use hosts:serve "
                     "hosts:control voice:use"};
}

std::string OAuthConfig::endpoint(std::string_view path) const {
  std::string_view base = issuer;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

std::expected<token::StoredToken, AuthError> stored_token_from_response(const OAuthConfig& config,
                                                                        const TokenResponse& response,
                                                                        AuthError overflow_error) {
  token::Expiry now = token::now();
  constexpr uint64_t kMaxSecs = uint64_t(std::numeric_limits<int64_t>::max());
  // Compares against the room left below the signed 64-bit maximum, because now + expires_in could
  // wrap around and pass as a small value. The caller supplies the error, so each login flow
  // reports the overflow in its own terms.
  if (response.expires_in > kMaxSecs - now.secs_since_epoch) return std::unexpected(std::move(overflow_error));
  token::StoredToken t;
  t.access_token = response.access_token;
  t.refresh_token = response.refresh_token;
  t.expires_at = token::Expiry{now.secs_since_epoch + response.expires_in, now.nanos_since_epoch};
  t.issuer = config.issuer;
  t.audience = config.audience;
  // A JWT is header.payload.signature, and the part between the first two dots is taken: "h.p.s"
  // gives "p". If a step fails, whether the dot, the base64, the JSON or the claim's type, the
  // field stays empty and the record is still returned.
  if (response.id_token) {
    std::string_view id = *response.id_token;
    size_t first = id.find('.');
    if (first != std::string_view::npos) {
      std::string_view rest = id.substr(first + 1);
      std::string_view payload = rest.substr(0, rest.find('.'));
      if (auto bytes = pkce::base64url_decode(payload)) {
        if (auto v = dovek_formats::json::parse(*bytes); v && v->is_object()) {
          if (auto* e = v->find("email"); e && e->is_string()) t.email = e->as_string();
          if (auto* s = v->find("sub"); s && s->is_string()) t.subject = s->as_string();
        }
      }
    }
  }
  return t;
}

UserinfoIdentity identity_from_userinfo_claims(const dovek_formats::json::Value& claims) {
  UserinfoIdentity id;
  if (claims.is_object() && !claims.as_object().empty()) {
    if (auto* s = claims.find("sub"); s && s->is_string()) id.subject = s->as_string();
    // The first key holding a string wins, and a value of another type is passed over:
    // {"email":5,"name":"Ann"} gives "Ann".
    for (const char* key : {"email", "preferred_username", "name"}) {
      if (auto* v = claims.find(key); v && v->is_string()) {
        id.email = v->as_string();
        break;
      }
    }
    if (id.email || id.subject) return id;
  }
  // Reached when no claim was usable. The log gets the claim names alone, since their values may
  // be personal data.
  std::string keys = "[";
  if (claims.is_object()) {
    bool first = true;
    for (const auto& [k, _] : claims.as_object()) {  // a map: already sorted
      keys += (first ? "\"" : ", \"") + k + "\"";
      first = false;
    }
  }
  keys += "]";
  dovek_log::debug(kTarget, "/userinfo returned 2xx but no identifier claim was usable", {{"keys", keys}});
  return {};
}

void apply_userinfo_result(token::StoredToken& token, const std::expected<UserinfoIdentity, AuthError>& result) {
  if (!result) {
    dovek_log::warn(kTarget, "/userinfo fallback failed", {{"error", result.error().to_string()}});
    return;
  }
  // Values already in the token win. The subject stands in for a missing e-mail, so claims of just
  // {"sub":"s9"} set both fields to "s9".
  if (!token.email) token.email = result->email ? result->email : result->subject;
  if (!token.subject) token.subject = result->subject;
}

// With console set, the missing e-mail is reported to the user instead of the log; a missing
// subject goes to the log either way.
void warn_for_missing_identity(const token::StoredToken& token, bool console) {
  if (!token.email) {
    if (console)
      write_console(
          "warning: no email/preferred_username/name claim in id_token or /userinfo. Check the Hydra OIDC client's "
          "claims config and the Kratos identity schema \u2014 the `email` scope must be granted AND the claim mapped "
          "through to Hydra.\n");
    else dovek_log::warn(kTarget, "no email/preferred_username/name/sub claim in id_token or /userinfo");
  }
  if (!token.subject) dovek_log::warn(kTarget, "no stable OIDC sub claim in id_token or /userinfo");
}

namespace {

[[nodiscard]] std::expected<UserinfoIdentity, AuthError> lookup_userinfo(const OAuthConfig& config,
                                                                         const std::string& access_token) {
  auto client = http::build_http_client();
  if (!client) return std::unexpected(client.error());
  dovek_http::Request req;
  req.url = config.userinfo_url();
  req.headers.push_back({"Authorization", "Bearer " + access_token, true});
  auto resp = http::send(*client, req, config.issuer);
  if (!resp) return std::unexpected(resp.error());
  uint16_t status = resp->status();
  if (status < 200 || status > 299) return std::unexpected(AuthError::exchange(status, http::body_text(*resp)));
  auto text = http::answer_body(*resp);
  if (!text) return std::unexpected(text.error());
  auto value = dovek_formats::json::parse(*text);
  if (!value)
    return std::unexpected(
        AuthError::http(dovek_http::Error{dovek_http::ErrorKind::Decode, resp->url(), value.error().to_string()}));
  return identity_from_userinfo_claims(*value);
}

}  // namespace

void fill_identity_from_userinfo(const OAuthConfig& config, token::StoredToken& token, bool console) {
  if (token.email && token.subject) return;
  dovek_log::debug(kTarget, "id_token did not yield complete identity claims; trying /userinfo");
  // A failed lookup is passed on as well and ends as a logged warning, so this function has no
  // error to return. The check for missing identity has to follow, as it judges the merged token.
  apply_userinfo_result(token, lookup_userinfo(config, token.access_token));
  warn_for_missing_identity(token, console);
}

}  // namespace dovek_auth::oauth
