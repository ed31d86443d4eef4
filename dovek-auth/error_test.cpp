/*
 * Pins the exact texts of AuthError and the way the HTTP helpers turn failures and refusals into
 * values. The first tests need no network: one compares a table of errors with their wording, the
 * other feeds made-up HTTP errors to auth_http_error. The last two post a token form to a local
 * server and look at the StatusAnswer that comes back. A changed wording in to_string must be
 * changed here as well.
 */
#include "dovek-auth/error.h"

#include <gtest/gtest.h>

#include "dovek-auth/http.h"
#include "testing/endless_body.h"
#include "testing/http_server.h"

namespace dovek_auth {

namespace {

using dovek_auth::AuthError;

TEST(AuthErrorTest, Texts) {
  struct Case {
    AuthError error;
    std::string text;
  } cases[] = {
      {AuthError::not_logged_in(),
       "not logged in \u2014 run `velmora login` (auth is now file-only; previous keychain logins are no longer "
       "used)"},
      {AuthError::cancelled(), "login was cancelled or timed out"},
      {AuthError::stable_identity_missing(), "stored login has no stable account identity; sign in again"},
      {AuthError::account_changed(), "stored login changed accounts; start a new session"},
      {AuthError::no_free_port({48576, 48577}), "could not bind to any callback port (tried [48576, 48577])"},
      {AuthError::callback_error("boom"), "OAuth callback returned an error: boom"},
      {AuthError::state_mismatch(), "OAuth state mismatch \u2014 possible CSRF; rerun `velmora login`"},
      {AuthError::exchange(400, "bad"), "token exchange failed (400): bad"},
      {AuthError::exchange(0, "expires_in overflow"), "token exchange failed (0): expires_in overflow"},
      {AuthError::device_start(400, "x"), "device authorization failed (400): x"},
      {AuthError::device_poll(400, "invalid_client"), "device token polling failed (400): invalid_client"},
      {AuthError::device_denied(), "device login was denied"},
      {AuthError::device_expired(), "device login code expired"},
      {AuthError::browser("no display"), "could not open browser: no display"},
      {AuthError::refresh_failed(true, "HTTP 400: invalid_grant"), "refresh failed: HTTP 400: invalid_grant"},
      {AuthError::refresh_failed(false, "HTTP 503"), "refresh failed: HTTP 503"},
      {AuthError::json([] {
         dovek_formats::ReadError e;
         e.message = "EOF while parsing";
         e.has_position = true;
         e.line = 1;
         e.column = 2;
         return e;
       }()),
       "EOF while parsing at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(AuthErrorTest, UntrustedCertificateNeedsBothWords) {
  dovek_http::Error both{dovek_http::ErrorKind::Connect, "https://id.example/oauth2/token",
                         "invalid peer certificate: UnknownIssuer"};
  // The issuer passed here, not the request's full URL, is what the text names.
  AuthError tls = dovek_auth::http::auth_http_error("https://id.example", both);
  EXPECT_EQ(tls.kind(), AuthError::Kind::TlsUntrustedAuthIssuer);
  EXPECT_EQ(tls.to_string(),
            "TLS certificate for auth issuer `https://id.example` is not trusted by this machine. For staging auth, "
            "install the staging mkcert/private CA in this host's OS trust store. Original error: " +
                both.to_string());
  // The cause is the bare HTTP text, which to_string also repeats at its end.
  EXPECT_EQ(tls.cause(), both.to_string());
  // A copy with only the message changed, so the different kind below can come from nothing but
  // the missing "UnknownIssuer"; "invalid peer certificate" alone is not enough.
  dovek_http::Error one = both;
  one.message = "invalid peer certificate: Expired";
  AuthError plain = dovek_auth::http::auth_http_error("https://id.example", one);
  EXPECT_EQ(plain.kind(), AuthError::Kind::Http);
  EXPECT_EQ(plain.to_string(), one.to_string());
}

}  // namespace

// The token endpoint's refusal is read in the charset its answer names.
TEST(AuthHttpTest, ARefusalIsReadInItsOwnCharset) {
  dovek_testing::HttpServer server;
  server.on("POST", "/oauth2/token", [](const dovek_testing::HttpRequest&) {
    // The byte E9 is an e with an acute accent in ISO-8859-1 but is not valid UTF-8 on its own, so
    // a body passed on undecoded would fail the comparison below.
    return dovek_testing::HttpResponse::text(400, "caf~\xe9", "text/plain; charset=iso-8859-1");
  });
  auto client = dovek_auth::http::build_http_client();
  ASSERT_TRUE(client);
  auto answer = dovek_auth::http::post_token_form(*client, server.base_url() + "/oauth2/token", "grant_type=x",
                                                  server.base_url());
  // A 400 still counts as an answer: the outer result holds a value, and the refusal is one
  // alternative of the variant inside it.
  ASSERT_TRUE(answer);
  // The pointer looks into `answer`, which must stay alive and unchanged while it is used; it is
  // null if another alternative is held.
  const auto* refused = std::get_if<dovek_auth::http::StatusAnswer>(&*answer);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "caf~\u00e9");
}

// A refusal whose body has no end is read only up to the bound.
TEST(AuthHttpTest, ARefusalWithoutEndIsReadOnlyToItsBound) {
  // The filler is one repeated letter, so the expected body can be built for whatever value
  // kErrorBodyLimit has, even if the cut falls inside a piece of 1000.
  dovek_testing::EndlessBody peer(400, "text/plain", std::string(1000, 'r'));
  auto client = dovek_auth::http::build_http_client();
  ASSERT_TRUE(client);
  auto answer =
      dovek_auth::http::post_token_form(*client, peer.base_url() + "/oauth2/token", "grant_type=x", peer.base_url());
  // Only the first 200 characters are printed, as an error's text might drag a long body along.
  ASSERT_TRUE(answer) << answer.error().to_string().substr(0, 200);
  const auto* refused = std::get_if<dovek_auth::http::StatusAnswer>(&*answer);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->status, 400);
  // Compared inside EXPECT_TRUE so that a failure prints only the size; EXPECT_EQ would print both
  // long strings.
  EXPECT_TRUE(refused->body == std::string(dovek_http::kErrorBodyLimit, 'r')) << refused->body.size() << " bytes";
}

}  // namespace dovek_auth
