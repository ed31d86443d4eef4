/*
 * Checks the steps of a login that need no network: endpoint URLs, PKCE values, decoding of token
 * answers and merging of identity claims. ID tokens are wrapped by a small helper around a chosen
 * payload, so a broken one can differ from a good one in a single respect. Most cases cover input
 * that must be tolerated, where the result is a login without identity instead of an error.
 */
#include "dovek-auth/oauth.h"

#include <gtest/gtest.h>

#include "formats/json_doc.h"
#include "formats/record.h"

namespace dovek_auth {

namespace {

using dovek_auth::AuthError;
using dovek_auth::oauth::OAuthConfig;
using dovek_auth::pkce::Pkce;

TEST(OAuthConfigTest, EndpointsDropTrailingSlashesOnly) {
  for (std::string issuer : {"https://id.example", "https://id.example/", "https://id.example///"})
    EXPECT_EQ(OAuthConfig::for_main_account(issuer, "aud").token_url(), "https://id.example/oauth2/token");
  // A path inside the issuer has to survive; only the slashes at its end go.
  auto tenant = OAuthConfig::for_main_account("https://id.example/tenant/", "aud");
  EXPECT_EQ(tenant.token_url(), "https://id.example/tenant/oauth2/token");
  EXPECT_EQ(tenant.device_url(), "https://id.example/tenant/oauth2/device/auth");
  EXPECT_EQ(tenant.userinfo_url(), "https://id.example/tenant/userinfo");
  EXPECT_EQ(OAuthConfig::for_main_account("///", "a").token_url(), "/oauth2/token");
  auto main = OAuthConfig::for_main_account("i", "a");
  EXPECT_EQ(main.client_id, "velmora-dovek");
  EXPECT_EQ(main.scope,
            "openid offline_access email profile models:read chat:stateless compute:use hosts:serve hosts:control "
            "voice:use");
}

TEST(PkceTest, VerifierAndChallenge) {
  Pkce a = Pkce::generate(), b = Pkce::generate();
  EXPECT_NE(a.verifier, b.verifier);
  for (const auto& p : {a, b}) {
    // 256 bits make 42 groups of six and one of four, hence 43 characters. The SHA-256 digest is
    // 32 bytes too, so the challenge has the same length.
    EXPECT_EQ(p.verifier.size(), 43u);
    EXPECT_EQ(p.challenge.size(), 43u);
    EXPECT_EQ(p.verifier.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(p.challenge.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(Pkce::challenge_of(p.verifier), p.challenge);
  }
  // A fixed pair ties the challenge to a known value; the loop above would still pass if
  // generate() and challenge_of() changed together.
  EXPECT_EQ(Pkce::challenge_of("dBjftJeZ4CVP-mJ92K1cCtNP3Sie3IFOgPBWsx6ZmMA"),
            "GI1iW7Bbxmi8_ppune0FTrxJ7nY0VY2mFzPwEjZckxw");
  std::string state = dovek_auth::pkce::random_state();
  EXPECT_EQ(state.size(), 64u);
  EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(state, dovek_auth::pkce::random_state());
}

// Builds an ID token around the payload. The header and signature are fixed text, because the code
// under test reads just the middle part.
std::string jwt(std::string_view payload) {
  return "eyJhbGciOiJub25lIn0." + dovek_auth::pkce::base64url(payload) + ".sig";
}

TEST(TokenResponseTest, RecordFromResponse) {
  auto config = OAuthConfig::for_main_account("https://id.example", "aud");
  dovek_auth::oauth::TokenResponse r{"at", "rt", 3600, jwt(R"({"sub":"s1","email":"e@x","aud":5})")};
  auto before = dovek_auth::token::now();
  auto t = dovek_auth::oauth::stored_token_from_response(config, r, AuthError::exchange(0, "expires_in overflow"));
  ASSERT_TRUE(t);
  EXPECT_GE(t->expires_at.secs_since_epoch, before.secs_since_epoch + 3600);
  // The code reads the clock itself, after `before` was taken, so the expiry is checked as a range
  // with two seconds to spare.
  EXPECT_LE(t->expires_at.secs_since_epoch, before.secs_since_epoch + 3602);
  EXPECT_EQ(t->email, "e@x");
  EXPECT_EQ(t->subject, "s1");
  EXPECT_EQ(t->issuer, "https://id.example");
  EXPECT_EQ(t->audience, "aud");
  EXPECT_EQ(t->refresh_token, "rt");

  // The rows stop at different steps: no token, no dot, padding in the payload, a JSON array, text
  // after the object, claims of the wrong type, and characters outside the alphabet. For each, the
  // record must still be made, without e-mail or subject.
  struct Case {
    std::optional<std::string> id_token;
  } no_claims[] = {
      {std::nullopt},      {"onlyonepart"},           {"h." + dovek_auth::pkce::base64url(R"({"sub":"s"})") + "=.s"},
      {jwt(R"(["sub"])")}, {jwt(R"({"sub":"s"} x)")}, {jwt(R"({"sub":1,"email":null})")},
      {"h.!!!.s"}};
  for (const auto& c : no_claims) {
    r.id_token = c.id_token;
    auto n = dovek_auth::oauth::stored_token_from_response(config, r, AuthError::exchange(0, "expires_in overflow"));
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->subject) << c.id_token.value_or("none");
    EXPECT_FALSE(n->email);
  }
  // The largest expires_in exceeds the room left below the signed limit. The error passed in must
  // come back as it was, here the device polling one.
  r.expires_in = UINT64_MAX;
  auto over =
      dovek_auth::oauth::stored_token_from_response(config, r, AuthError::device_poll(0, "expires_in overflow"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "device token polling failed (0): expires_in overflow");
}

TEST(TokenResponseTest, Decoding) {
  // Null for an optional field and an unknown key are accepted. A negative, fractional, missing or
  // repeated expires_in fails the whole answer.
  EXPECT_TRUE(dovek_formats::from_json<dovek_auth::oauth::TokenResponse>(
      R"({"access_token":"a","expires_in":1,"refresh_token":null,"x":1})"));
  for (const char* bad : {R"({"access_token":"a","expires_in":-1})", R"({"access_token":"a","expires_in":1.5})",
                          R"({"access_token":"a"})", R"({"access_token":"a","expires_in":1,"expires_in":2})"})
    EXPECT_FALSE(dovek_formats::from_json<dovek_auth::oauth::TokenResponse>(bad)) << bad;
}

TEST(UserinfoTest, ClaimsAndApplying) {
  using dovek_auth::oauth::identity_from_userinfo_claims;
  // Dereferences the parse result unchecked, so it is for valid JSON only.
  auto v = [](const char* text) { return *dovek_formats::json::parse(text); };
  auto only_sub = identity_from_userinfo_claims(v(R"({"sub":"s9"})"));
  dovek_auth::token::StoredToken t;
  dovek_auth::oauth::apply_userinfo_result(t, only_sub);
  EXPECT_EQ(t.email, "s9");
  EXPECT_EQ(t.subject, "s9");
  // The number under "email" and the null are skipped, and "name" is the first string found.
  auto named = identity_from_userinfo_claims(v(R"({"email":5,"name":"Ann","preferred_username":null})"));
  EXPECT_EQ(named.email, "Ann");
  EXPECT_FALSE(named.subject);
  dovek_auth::token::StoredToken kept;
  kept.email = "keep@x";
  dovek_auth::oauth::apply_userinfo_result(kept, named);
  EXPECT_EQ(kept.email, "keep@x");
  // Something other than an object, an empty object and a numeric subject must each yield an empty
  // identity.
  for (const char* none : {"[1]", "{}", R"({"sub":1})"}) {
    auto id = identity_from_userinfo_claims(v(none));
    EXPECT_FALSE(id.email || id.subject) << none;
  }
}

}  // namespace

}  // namespace dovek_auth
