#pragma once

// Every request to the account issuer: the client with its 30-second limit, the error that
// explains an untrusted certificate, and the form POST to the token endpoint. Calls block; the
// asynchronous flows run them on the blocking pool.

#include <expected>
#include <string>
#include <variant>

#include "dovek-auth/error.h"
#include "dovek-auth/oauth.h"
#include "http/client.h"

namespace dovek_auth::http {

struct StatusAnswer {
  uint16_t status = 0;
  std::string body;
};
// The token endpoint's answer: a token on 2xx, otherwise the status and the body as text.
using TokenOutcome = std::variant<oauth::TokenResponse, StatusAnswer>;

[[nodiscard]] std::expected<dovek_http::Client, AuthError> build_http_client();
[[nodiscard]] AuthError auth_http_error(const std::string& issuer, dovek_http::Error error);
[[nodiscard]] std::expected<dovek_http::Response, AuthError> send(const dovek_http::Client& client,
                                                                  const dovek_http::Request& request,
                                                                  const std::string& issuer);
[[nodiscard]] std::expected<TokenOutcome, AuthError> post_token_form(const dovek_http::Client& client,
                                                                     const std::string& url, std::string body,
                                                                     const std::string& issuer);
// The issuer's success answers (a token, a device code, the userinfo claims) are read up to this
// many bytes; a longer one fails as unreadable. No issuer's answer comes near it, while one that
// did not end would fill memory for as long as the request's time limit let it run.
inline constexpr size_t kAnswerLimit = size_t{1} << 20;
// The whole body of a success answer, at most `kAnswerLimit` bytes: a failure to read it, or a
// longer one, is AuthError::Http.
[[nodiscard]] std::expected<std::string, AuthError> answer_body(dovek_http::Response& response);
// The body of an error answer as text, in the charset it names, bytes that do not decode replaced;
// only its first `dovek_http::kErrorBodyLimit` bytes are read; empty when it cannot be read.
std::string body_text(dovek_http::Response& response);

}  // namespace dovek_auth::http
