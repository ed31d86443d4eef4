/*
 * Keeps the stored login usable by exchanging its refresh token at the issuer. Both the
 * expiry-driven and the forced path first read the login on the blocking pool, then queue for the
 * in-process permit and the storage's refresh lock, read again, and only then send a request. The
 * outcome is saved, or the refused login deleted, only if the store still holds the login that was
 * sent; otherwise the newer one is returned. The durable variants hand the same work to an owner
 * shared by copies of the refresher.
 */
#include "dovek-auth/refresh.h"

#include <limits>
#include <variant>

#include "async/lock.h"
#include "async/task.h"
#include "dovek-auth/durable.h"
#include "dovek-auth/http.h"
#include "formats/record.h"
#include "formats/url.h"
#include "log/log.h"

namespace dovek_auth::refresh {

namespace {

constexpr std::string_view kTarget = "dovek_auth::refresh";
// A token is due this long before it expires: one with 50 seconds left is refreshed, one with 90
// is not.
constexpr uint64_t kMarginSecs = 60;

struct HydraErrorBody {
  std::string error;
};

constexpr auto describe(dovek_formats::tag_t<HydraErrorBody>) {
  using namespace dovek_formats;
  return record<HydraErrorBody>("HydraErrorBody", req("error", &HydraErrorBody::error));
}

}  // namespace

// Held through a shared pointer, so copies of a refresher use the same permit and owner, and a
// running refresh keeps them alive. `owner` is initialised from `blocking`, which therefore has to
// be declared before it.
struct AuthRefresher::Shared {
  oauth::OAuthConfig config;
  std::shared_ptr<storage::TokenStorage> storage;
  dovek_async::Executor blocking;
  dovek_http::Client http;
  dovek_async::Mutex permit;  // one refresh at a time in this process; awaited, so no thread waits for it
  durable::DurableRefreshOwner owner{blocking};
};

bool needs_refresh(const StoredToken& token) {
  token::Expiry limit = token::now();
  // Stops at the maximum instead of wrapping. A wrapped sum would be a small limit, and an expired
  // token would look fresh.
  limit.secs_since_epoch = limit.secs_since_epoch > std::numeric_limits<uint64_t>::max() - kMarginSecs
                               ? std::numeric_limits<uint64_t>::max()
                               : limit.secs_since_epoch + kMarginSecs;
  return token.expires_at <= limit;
}

// True means the login itself is refused, which leads to its deletion. "invalid_grant" counts at
// whatever status it arrives; otherwise the status decides, so 400 is definite while 503 with
// "server_error" is not.
bool is_definite_refusal(uint16_t status, const std::string& code) { return code == "invalid_grant" || status < 500; }

std::expected<AuthRefresher, AuthError> AuthRefresher::create(oauth::OAuthConfig config,
                                                              std::shared_ptr<storage::TokenStorage> storage,
                                                              dovek_async::Executor blocking) {
  auto client = http::build_http_client();
  if (!client) return std::unexpected(client.error());
  // The four arguments fill the first members in declaration order, and the permit and owner take
  // their default initialisers. Reordering the members of Shared would break this call.
  auto s = std::make_shared<Shared>(std::move(config), std::move(storage), std::move(blocking), std::move(*client));
  return AuthRefresher(std::move(s));
}

const oauth::OAuthConfig& AuthRefresher::config() const { return s_->config; }

std::expected<std::optional<StoredToken>, AuthError> AuthRefresher::proactive_refresh_candidate() const {
  auto loaded = s_->storage->load();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(AuthError::not_logged_in());
  // A returned token is to be used as it is, while an empty optional means a refresh is due. A
  // token that is due but has no refresh token is returned too, since nothing here could renew it.
  if (!needs_refresh(**loaded)) return std::move(*loaded);
  if ((*loaded)->refresh_token) return std::optional<StoredToken>();
  dovek_log::debug(kTarget, "token past expiry but no refresh_token; returning stale");
  return std::move(*loaded);
}

// Run before a request, so that a refresh token obtained from one issuer is not posted to another
// after the configuration changed.
std::expected<void, AuthError> AuthRefresher::guard_account(const StoredToken& token) const {
  if (token.issuer != s_->config.issuer || token.audience != s_->config.audience)
    return std::unexpected(AuthError::refresh_failed(
        /*permanent=*/true,
        "stored token's issuer/audience changed; run `velmora login` to authenticate against the configured issuer"));
  return {};
}

std::expected<std::string, AuthError> AuthRefresher::stored_account_id() const {
  auto loaded = s_->storage->load();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(AuthError::not_logged_in());
  auto id = (*loaded)->account_id();
  if (!id) return std::unexpected(AuthError::stable_identity_missing());
  return *id;
}

Outcome AuthRefresher::handle_refresh_error(uint16_t status, std::string_view body, const StoredToken& sent) const {
  static constexpr std::string_view kKnown[] = {
      "invalid_grant",       "invalid_request",        "invalid_client",          "invalid_scope",
      "unauthorized_client", "unsupported_grant_type", "temporarily_unavailable", "server_error"};
  std::string message = "HTTP " + std::to_string(status);
  std::string code;
  // A body that does not decode leaves the code empty, so the status alone decides and the message
  // stays as short as "HTTP 502". Text from the answer is not copied into the message: known codes
  // are matched by name and the rest become one fixed word.
  if (auto parsed = dovek_formats::from_json<HydraErrorBody>(body)) {
    code = "unrecognized_oauth_error";
    for (auto k : kKnown)
      if (parsed->error == k) code = std::string(k);
    message += ": " + code;
  }
  bool permanent = is_definite_refusal(status, code);
  AuthError failure = AuthError::refresh_failed(permanent, message);
  if (!permanent) return std::unexpected(failure);
  // The refusal concerns the login that was sent. If the store has since changed, another process
  // or a new sign-in replaced it, so that login is kept and returned as the result.
  auto removed = s_->storage->delete_if_unchanged(sent);
  if (!removed) return std::unexpected(removed.error());
  if (*removed) return std::unexpected(failure);
  auto now = s_->storage->load();
  if (!now) return std::unexpected(now.error());
  if (!*now) return std::unexpected(AuthError::not_logged_in());
  return std::move(**now);
}

Outcome AuthRefresher::request_refresh(const StoredToken& token) const {
  if (!token.refresh_token)
    return std::unexpected(AuthError::refresh_failed(/*permanent=*/true, "no refresh_token in stored credentials"));
  std::string form = dovek_formats::serialize_form(
      {{"grant_type", "refresh_token"}, {"refresh_token", *token.refresh_token}, {"client_id", s_->config.client_id}});
  auto outcome = http::post_token_form(s_->http, s_->config.token_url(), std::move(form), s_->config.issuer);
  if (!outcome) return std::unexpected(outcome.error());
  if (auto* st = std::get_if<http::StatusAnswer>(&*outcome)) return handle_refresh_error(st->status, st->body, token);
  const auto& resp = std::get<oauth::TokenResponse>(*outcome);
  token::Expiry now = token::now();
  constexpr uint64_t kMaxSecs = uint64_t(std::numeric_limits<int64_t>::max());
  // The subtraction avoids a sum that could wrap. The failure is not permanent, and the stored
  // login stays as it was.
  if (resp.expires_in > kMaxSecs - now.secs_since_epoch)
    return std::unexpected(AuthError::refresh_failed(/*permanent=*/false, "expires_in overflow"));
  // Starts from the old login so that issuer, audience, e-mail and subject carry over; the
  // answer's ID token is not read here.
  StoredToken next = token;
  next.access_token = resp.access_token;
  // An issuer may rotate the refresh token or leave it out; when it is left out, the old one is
  // kept.
  if (resp.refresh_token) next.refresh_token = resp.refresh_token;
  next.expires_at = token::Expiry{now.secs_since_epoch + resp.expires_in, now.nanos_since_epoch};
  // If the stored login changed while the request ran, the new tokens are not written over it, and
  // the login now stored is returned instead.
  auto saved = s_->storage->save_if_unchanged(token, next);
  if (!saved) return std::unexpected(saved.error());
  if (*saved) return next;
  auto current = s_->storage->load();
  if (!current) return std::unexpected(current.error());
  if (!*current) return std::unexpected(AuthError::not_logged_in());
  return std::move(**current);
}

dovek_async::Async<Outcome> AuthRefresher::locked_refresh(std::optional<std::string> stale) const {
  // The copies keep the shared state alive while the coroutine is suspended; past the next line
  // the body no longer touches `this`.
  auto s = s_;
  auto self = *this;
  auto acquire = s->permit.lock();
  // Held until the pool's work has returned, so the refresh lock goes first, then the permit.
  dovek_async::Mutex::Guard permit = co_await std::move(acquire);
  // The file lock and the request wait on the blocking pool, never on a loop.
  auto work = dovek_async::run_blocking(s->blocking, [self, s, stale = std::move(stale)]() -> Outcome {
    auto lock = s->storage->lock_refresh();
    if (!lock) return std::unexpected(lock.error());
    // Under the permit and the lock the login is read again: a task or process
    // that held them before may have refreshed it already.
    auto loaded = s->storage->load();
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return std::unexpected(AuthError::not_logged_in());
    StoredToken current = std::move(**loaded);
    // Suppose two calls are refused with token "A". The first to get here stores "B"; the second
    // then finds "B" instead of its stale "A" and returns it without a request. When no stale
    // token was given, the expiry is judged again.
    if (stale ? current.access_token != *stale : !needs_refresh(current)) return current;
    if (auto g = self.guard_account(current); !g) return std::unexpected(g.error());
    return self.request_refresh(current);
  });
  // An exception from the pool's work becomes an ordinary failure, marked not permanent, so
  // callers deal with a single kind of error.
  try {
    co_return co_await std::move(work);
  } catch (const std::exception& e) {
    co_return std::unexpected(
        AuthError::refresh_failed(/*permanent=*/false, std::string("refresh lock task failed: ") + e.what()));
  }
}

// The stored login is read on the blocking pool, as the refresh is: callers ask on a loop.
dovek_async::Async<Outcome> AuthRefresher::refresh_if_needed() const {
  auto reading = dovek_async::run_blocking(s_->blocking, [self = *this] { return self.proactive_refresh_candidate(); });
  auto candidate = co_await std::move(reading);
  if (!candidate) co_return std::unexpected(candidate.error());
  // A value is a login to use now; an empty optional falls through to the locked refresh, which
  // decides again under the lock.
  if (*candidate) co_return std::move(**candidate);
  auto op = locked_refresh(/*stale=*/std::nullopt);
  co_return co_await std::move(op);
}

dovek_async::Async<Outcome> AuthRefresher::force_refresh(std::string stale) const {
  auto reading = dovek_async::run_blocking(s_->blocking, [storage = s_->storage] { return storage->load(); });
  auto loaded = co_await std::move(reading);
  if (!loaded) co_return std::unexpected(loaded.error());
  if (!*loaded) co_return std::unexpected(AuthError::not_logged_in());
  // Checked before queueing, so a login that cannot be renewed waits for no lock. request_refresh
  // checks again, because the login may have been replaced by then.
  if (!(*loaded)->refresh_token)
    co_return std::unexpected(AuthError::refresh_failed(/*permanent=*/true, "no refresh_token in stored credentials"));
  auto op = locked_refresh(std::move(stale));
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<std::string, AuthError>> AuthRefresher::access_token() const {
  auto op = refresh_if_needed();
  auto out = co_await std::move(op);
  if (!out) co_return std::unexpected(out.error());
  co_return std::move(out->access_token);
}

dovek_async::Async<Outcome> AuthRefresher::refresh_if_needed_durable() const {
  auto self = *this;
  std::function<dovek_async::Async<Outcome>()> work = [self] { return self.refresh_if_needed(); };
  auto op = s_->owner.run_durable(std::move(work));
  co_return co_await std::move(op);
}

dovek_async::Async<Outcome> AuthRefresher::force_refresh_durable(std::string stale) const {
  auto self = *this;
  // The work holds its own copies of the refresher and the stale token, so it depends on neither
  // the caller's object nor its arguments. The token is copied on each call, not moved out, so the
  // function stays callable.
  std::function<dovek_async::Async<Outcome>()> work = [self, stale = std::move(stale)] {
    return self.force_refresh(stale);
  };
  auto op = s_->owner.run_durable(std::move(work));
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<void, AuthError>> AuthRefresher::drain() const {
  auto op = s_->owner.drain();
  co_return co_await std::move(op);
}

}  // namespace dovek_auth::refresh
