/*
 * Sends requests to the account issuer and turns each outcome into a usable answer or an
 * AuthError. The token POST goes through the common send step, which translates transport
 * failures, and then branches on the status. A 2xx body is read whole within a limit and decoded
 * as a token; another status comes back as an ordinary value with its text, for the caller to
 * interpret.
 */
#include "dovek-auth/http.h"

#include <chrono>

#include "formats/found_values.h"
#include "formats/record.h"
#include "text/charset.h"
#include "text/utf8.h"

namespace dovek_auth::http {

std::expected<dovek_http::Client, AuthError> build_http_client() {
  dovek_http::ClientOptions options;
  options.timeout = std::chrono::seconds(30);
  return dovek_http::Client(options);
}

AuthError auth_http_error(const std::string& issuer, dovek_http::Error error) {
  std::string text = error.to_string();
  // The case is recognised by the wording of the error text, and both phrases must be present. If
  // the HTTP client's wording changes, such a failure falls through to the general HTTP error
  // below.
  if (text.find("invalid peer certificate") != std::string::npos && text.find("UnknownIssuer") != std::string::npos)
    return AuthError::tls_untrusted(issuer, std::move(error));
  return AuthError::http(std::move(error));
}

std::expected<dovek_http::Response, AuthError> send(const dovek_http::Client& client,
                                                    const dovek_http::Request& request, const std::string& issuer) {
  auto r = client.send(request);
  if (!r) return std::unexpected(auth_http_error(issuer, std::move(r.error())));
  return std::move(*r);
}

std::expected<std::string, AuthError> answer_body(dovek_http::Response& response) {
  auto text = response.text_within(kAnswerLimit);
  if (!text) return std::unexpected(AuthError::http(std::move(text.error())));
  return std::move(*text);
}

std::string body_text(dovek_http::Response& response) {
  auto text = response.text_prefix(dovek_http::kErrorBodyLimit);
  // An error body that cannot be read becomes empty text, so the caller still gets the status it
  // came with.
  if (!text) return {};
  return dovek_text::body_text(*text, response.header("content-type"));
}

std::expected<TokenOutcome, AuthError> post_token_form(const dovek_http::Client& client, const std::string& url,
                                                       std::string body, const std::string& issuer) {
  dovek_http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded", false});
  req.body = std::move(body);
  auto resp = send(client, req, issuer);
  if (!resp) return std::unexpected(resp.error());
  uint16_t status = resp->status();
  if (status >= 200 && status <= 299) {
    auto text = answer_body(*resp);
    if (!text) return std::unexpected(text.error());
    auto parsed = dovek_formats::from_json<oauth::TokenResponse>(*text);
    if (!parsed) {
      // A token standing where another type belongs is named by its kind, never quoted.
      parsed.error().message = dovek_formats::without_found_values(parsed.error().message);
      return std::unexpected(
          AuthError::http(dovek_http::Error{dovek_http::ErrorKind::Decode, resp->url(), parsed.error().to_string()}));
    }
    return TokenOutcome(std::move(*parsed));
  }
  // A refusal counts as a successful exchange here: a 400 with an OAuth error body returns
  // StatusAnswer{400, text}, from which the refresh code reads the error code.
  return TokenOutcome(StatusAnswer{status, body_text(*resp)});
}

}  // namespace dovek_auth::http
