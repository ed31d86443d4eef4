/*
 * Obtains a token by asking the issuer for a device code and then polling the token endpoint until
 * the user has approved it elsewhere. begin runs begin_blocking on the pool, and wait_for_token
 * alternates runtime timers with poll_once calls on the pool. Each poll becomes a PollOutcome that
 * either keeps the loop going, ends it with an error or supplies the token to save.
 * wait_for_approval joins these steps and prints the instructions between them. HTTP and storage
 * work stays on the pool, so the caller's loop is never blocked by it.
 */
#include "dovek-auth/device.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <variant>

#include "async/race.h"
#include "async/task.h"
#include "dovek-auth/http.h"
#include "formats/record.h"
#include "formats/url.h"
#include "text/charset.h"
#include "text/terminal.h"

namespace dovek_auth::device {

// Maps the JSON names to the fields. An answer without a req field fails to parse, while the two
// opt fields may be absent and leave their optionals empty.
constexpr auto describe(dovek_formats::tag_t<DeviceAuthResponse>) {
  using namespace dovek_formats;
  using T = DeviceAuthResponse;
  return record<T>("DeviceAuthResponse", req("device_code", &T::device_code), req("user_code", &T::user_code),
                   req("verification_uri", &T::verification_uri),
                   opt("verification_uri_complete", &T::verification_uri_complete), req("expires_in", &T::expires_in),
                   opt("interval", &T::interval));
}

}  // namespace dovek_auth::device

DOVEK_DEFINE_RECORD_CODEC(dovek_auth::device::DeviceAuthResponse);

namespace dovek_auth::device {

namespace {

// Used in two ways: sent as the grant_type of each poll, and searched for in an issuer's error
// text to recognise a client that may not use this grant.
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// Fails only when http::send does; a refusal by the issuer comes back as a Response, whose status
// the callers must check.
[[nodiscard]] std::expected<dovek_http::Response, AuthError> post_form(const dovek_http::Client& client,
                                                                       const std::string& url, std::string body,
                                                                       const std::string& issuer) {
  dovek_http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded", false});
  req.body = std::move(body);
  return http::send(client, req, issuer);
}

// The answer's body as text in the charset it names, as a peer may send one without end: a
// refusal's only up to its first `kErrorBodyLimit` bytes, a success at most `kAnswerLimit` bytes.
[[nodiscard]] std::expected<std::string, AuthError> answer_text(dovek_http::Response& resp) {
  const uint16_t status = resp.status();
  std::string text;
  // Only 2xx counts as success, so a 302 is read as a refusal, under the shorter limit.
  if (status >= 200 && status <= 299) {
    auto whole = http::answer_body(resp);
    if (!whole) return std::unexpected(whole.error());
    text = std::move(*whole);
  } else {
    auto start = resp.text_prefix(dovek_http::kErrorBodyLimit);
    if (!start) return std::unexpected(AuthError::http(start.error()));
    text = std::move(*start);
  }
  // A refusal cut off at the limit may no longer be valid JSON; describe_error_body then shows it
  // as plain text.
  return dovek_text::body_text(text, resp.header("content-type"));
}

}  // namespace

// Turns an error body into one line for the user. A body that is not an OAuth error is returned as
// it came, an error without a description gives just its code, and
// {"error":"invalid_scope","error_description":"bad scope"} gives "invalid_scope: bad scope".
std::string describe_error_body(std::string_view body, const std::string& client_id) {
  auto parsed = dovek_formats::from_json<oauth::OAuthErrorResponse>(body);
  if (!parsed) return std::string(body);
  if (!parsed->error_description) return parsed->error;
  const std::string& d = *parsed->error_description;
  // Both conditions are needed: invalid_grant alone also covers bad or expired codes, for which
  // advice about the client registration would mislead.
  if (parsed->error == "invalid_grant" && d.find(kDeviceGrant) != std::string::npos)
    return parsed->error + ": OAuth device login is not enabled for client `" + client_id +
           "` at this issuer. The server-side client registration must include `" + std::string(kDeviceGrant) +
           "`. Server detail: " + d;
  return parsed->error + ": " + d;
}

// Decides by the error code in the body, not by the HTTP status: a 400 with authorization_pending
// is Pending. Whatever is left, including a body that does not parse, is Failed, the one kind here
// that keeps the status and a message.
PollOutcome classify_poll_error(uint16_t status, std::string_view body, const std::string& client_id) {
  using K = PollOutcome::Kind;
  if (auto parsed = dovek_formats::from_json<oauth::OAuthErrorResponse>(body)) {
    if (parsed->error == "authorization_pending") return PollOutcome{K::Pending, 0, {}, std::nullopt};
    if (parsed->error == "slow_down") return PollOutcome{K::SlowDown, 0, {}, std::nullopt};
    if (parsed->error == "access_denied") return PollOutcome{K::Denied, 0, {}, std::nullopt};
    if (parsed->error == "expired_token") return PollOutcome{K::Expired, 0, {}, std::nullopt};
  }
  return PollOutcome{K::Failed, status, describe_error_body(body, client_id), std::nullopt};
}

// Sends the request that starts the login. The client built here moves into the returned object,
// and the later polls use it too.
std::expected<PendingDeviceAuthorization, AuthError> PendingDeviceAuthorization::begin_blocking(
    oauth::OAuthConfig config) {
  auto client = http::build_http_client();
  if (!client) return std::unexpected(client.error());
  std::string form = dovek_formats::serialize_form(
      {{"client_id", config.client_id}, {"scope", config.scope}, {"audience", config.audience}});
  auto resp = post_form(*client, config.device_url(), std::move(form), config.issuer);
  if (!resp) return std::unexpected(resp.error());
  auto read = answer_text(*resp);
  if (!read) return std::unexpected(read.error());
  std::string body = std::move(*read);
  uint16_t status = resp->status();
  // Checked before parsing, since a refusal has a different JSON shape. The issuer is named in the
  // message because a wrong one is a likely cause.
  if (status < 200 || status > 299)
    return std::unexpected(AuthError::device_start(
        status, describe_error_body(body, config.client_id) + " Active auth issuer: " + config.issuer));
  auto parsed = dovek_formats::from_json<DeviceAuthResponse>(body);
  if (!parsed) return std::unexpected(AuthError::json(parsed.error()));
  return PendingDeviceAuthorization(std::move(*parsed), std::move(config), std::move(*client));
}

dovek_async::Async<std::expected<PendingDeviceAuthorization, AuthError>> PendingDeviceAuthorization::begin(
    oauth::OAuthConfig config, dovek_async::Executor blocking) {
  // What the pool hands back must be default-constructible: carried in an optional.
  auto op = dovek_async::run_blocking(
      blocking, [config = std::move(config)]() mutable { return std::optional(begin_blocking(std::move(config))); });
  auto begun = co_await std::move(op);
  co_return std::move(*begun);
}

DeviceInstructions PendingDeviceAuthorization::instructions() const {
  return DeviceInstructions{response_.verification_uri, response_.user_code, response_.verification_uri_complete};
}

// Makes one blocking token request. A transport failure or a malformed success is an error, which
// ends the login; an OAuth refusal is a PollOutcome, which may let it go on. Kind::Token comes
// only from here and always with token filled, as wait_for_token relies on.
std::expected<PollOutcome, AuthError> PendingDeviceAuthorization::poll_once() const {
  std::string form = dovek_formats::serialize_form({{"grant_type", std::string(kDeviceGrant)},
                                                    {"device_code", response_.device_code},
                                                    {"client_id", config_.client_id}});
  auto resp = post_form(client_, config_.token_url(), std::move(form), config_.issuer);
  if (!resp) return std::unexpected(resp.error());
  auto read = answer_text(*resp);
  if (!read) return std::unexpected(read.error());
  std::string body = std::move(*read);
  uint16_t status = resp->status();
  if (status >= 200 && status <= 299) {
    auto token = dovek_formats::from_json<oauth::TokenResponse>(body);
    if (!token) return std::unexpected(AuthError::json(token.error()));
    return PollOutcome{PollOutcome::Kind::Token, status, {}, std::move(*token)};
  }
  return classify_poll_error(status, body, config_.client_id);
}

dovek_async::Async<std::expected<token::StoredToken, AuthError>> PendingDeviceAuthorization::wait_for_token(
    std::shared_ptr<storage::TokenStorage> storage, bool console, dovek_async::Executor blocking) && {
  using Clock = std::chrono::steady_clock;
  // Moved into the coroutine's frame so that later polls do not depend on the object this was
  // called on.
  PendingDeviceAuthorization self(std::move(*this));
  auto start = Clock::now();
  // Whole seconds that still fit in the clock after start. Without this check a huge expires_in
  // would overflow the deadline sum below. The comparison is unsigned, as expires_in is.
  auto max_secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start).count();
  if (self.response_.expires_in >= uint64_t(max_secs))
    co_return std::unexpected(AuthError::device_start(/*status=*/0, "expires_in overflow"));
  auto deadline = start + std::chrono::seconds(self.response_.expires_in);
  // Kept in whole seconds as the issuer gave them: any count, however large, only means a wait
  // until the deadline, which the clock can hold.
  uint64_t interval = self.response_.interval ? std::max<uint64_t>(*self.response_.interval, 1) : 5;
  for (bool first = true;; first = false) {
    // With expires_in 0 the deadline equals start, so the login expires here before any request is
    // sent.
    if (Clock::now() >= deadline) co_return std::unexpected(AuthError::device_expired());
    // The first poll goes out at once; only later ones wait first.
    if (!first) {
      const Clock::duration left = deadline - Clock::now();
      const auto whole_left = std::chrono::duration_cast<std::chrono::seconds>(left).count();
      // Compares in seconds before converting, so a huge interval never becomes a Clock::duration
      // that overflows. With 3.4 s left, whole_left is 3: an interval of 5 sleeps 3.4 s and then
      // expires, while an interval of 3 sleeps 3 s and leaves time for one more poll.
      const Clock::duration pause =
          interval > uint64_t(whole_left) ? left : Clock::duration(std::chrono::seconds(interval));
      auto wait = dovek_async::sleep_for(pause);
      co_await std::move(wait);
      if (Clock::now() >= deadline) co_return std::unexpected(AuthError::device_expired());
    }
    // The work gets its own copy of self, so a poll already running stays valid if this coroutine
    // is abandoned.
    auto op = dovek_async::run_blocking(blocking, [self] { return self.poll_once(); });
    auto outcome = co_await std::move(op);
    if (!outcome) co_return std::unexpected(outcome.error());
    using K = PollOutcome::Kind;
    switch (outcome->kind) {
      case K::Pending:
        // Continues the for loop, not the switch, which also clears first so that the next round
        // waits.
        continue;
      case K::SlowDown:
        // Each slow_down adds five seconds for good: 5 becomes 10, then 15. Near the top of
        // uint64_t it sticks at the maximum instead of wrapping to a tiny interval.
        interval =
            interval > std::numeric_limits<uint64_t>::max() - 5 ? std::numeric_limits<uint64_t>::max() : interval + 5;
        continue;
      case K::Denied:
        co_return std::unexpected(AuthError::device_denied());
      case K::Expired:
        co_return std::unexpected(AuthError::device_expired());
      case K::Failed:
        co_return std::unexpected(AuthError::device_poll(outcome->status, outcome->message));
      case K::Token:
        // Leaves only the switch; the code after it finishes the login and returns, so the loop
        // does not run again.
        break;
    }
    auto finish =
        dovek_async::run_blocking(blocking,
                                  [config = self.config_, response = *outcome->token, storage,
                                   console]() -> std::expected<token::StoredToken, AuthError> {
                                    auto token = oauth::stored_token_from_response(
                                        config, response, AuthError::device_poll(/*status=*/0, "expires_in overflow"));
                                    if (!token) return token;
                                    oauth::fill_identity_from_userinfo(config, *token, console);
                                    if (auto saved = storage->save(*token); !saved)
                                      return std::unexpected(saved.error());
                                    return token;
                                  });
    co_return co_await std::move(finish);
  }
}

dovek_async::Async<std::expected<token::StoredToken, AuthError>> wait_for_approval(
    oauth::OAuthConfig config, std::shared_ptr<storage::TokenStorage> storage, dovek_async::Executor blocking) {
  // The executor is copied here because the wait below needs it again.
  auto begun = PendingDeviceAuthorization::begin(std::move(config), blocking);
  auto pending = co_await std::move(begun);
  if (!pending) co_return std::unexpected(pending.error());
  DeviceInstructions ins = pending->instructions();
  // The address and the code come from the issuer: shown, they drive no terminal.
  const auto shown = [](const std::string& text) { return dovek_text::strip_terminal_controls(text); };
  oauth::write_console("Log in with Velmora device authorization.\n");
  // The complete URI is optional in the issuer's answer. The plain address and code are printed in
  // either case, for a user who has to type them on another device.
  if (ins.verification_uri_complete)
    oauth::write_console("Open this URL in a browser:\n  " + shown(*ins.verification_uri_complete) + "\n");
  oauth::write_console("Or open:\n  " + shown(ins.verification_uri) + "\nand enter code:\n  " + shown(ins.user_code) +
                       "\n");
  oauth::write_console("Waiting for approval...\n");
  // Consumes the pending object; the instructions were copied out of it earlier.
  auto op = std::move(*pending).wait_for_token(std::move(storage), /*console=*/true, blocking);
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<token::StoredToken, AuthError>> login_with_device_code(
    oauth::OAuthConfig config, dovek_async::Executor blocking) {
  auto op = wait_for_approval(std::move(config), storage::active(), std::move(blocking));
  co_return co_await std::move(op);
}

}  // namespace dovek_auth::device
