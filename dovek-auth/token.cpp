/*
 * Writes the stored login as JSON, reads it back, and derives the account id that ties a token to
 * its user. `decode` also brings the expiry into a normal form before handing the record on.
 * `load` goes through the active storage and turns a record that does not parse into a signed-out
 * state; `current_account_id` builds on it, so asking for the id can remove a broken record.
 */
#include "dovek-auth/token.h"

#include <chrono>
#include <limits>

#include "dovek-auth/storage.h"
#include "formats/record.h"
#include "log/log.h"

namespace dovek_auth::token {

constexpr auto describe(dovek_formats::tag_t<Expiry>) {
  using namespace dovek_formats;
  return record<Expiry>("SystemTime", req("secs_since_epoch", &Expiry::secs_since_epoch),
                        req("nanos_since_epoch", &Expiry::nanos_since_epoch));
}

constexpr auto describe(dovek_formats::tag_t<StoredToken>) {
  using namespace dovek_formats;
  using T = StoredToken;
  return record<T>("StoredToken", req("access_token", &T::access_token),
                   opt("refresh_token", &T::refresh_token, kWriteNull), req("expires_at", &T::expires_at),
                   req("issuer", &T::issuer), req("audience", &T::audience), opt("email", &T::email, kWriteNull),
                   opt("subject", &T::subject, kWriteNull));
}

}  // namespace dovek_auth::token

DOVEK_DEFINE_RECORD_CODEC(dovek_auth::token::Expiry);
DOVEK_DEFINE_RECORD_CODEC(dovek_auth::token::StoredToken);

namespace dovek_auth::token {

std::optional<std::string> StoredToken::account_id() const {
  if (!subject) return std::nullopt;
  // The line feed keeps the parts apart: issuer `ab` with subject `c` and issuer `a` with subject
  // `bc` give different ids.
  return issuer + "\n" + *subject;
}

std::expected<std::string, AuthError> StoredToken::access_token_for_account(const std::string& id) && {
  auto own = account_id();
  if (!own) return std::unexpected(AuthError::stable_identity_missing());
  if (*own != id) return std::unexpected(AuthError::account_changed());
  // Moves the token out, so the record is spent after a success; a failure leaves it whole.
  return std::move(access_token);
}

std::string encode(const StoredToken& token) { return dovek_formats::to_json_pretty(token); }

std::expected<StoredToken, AuthError> decode(std::string_view text) {
  auto r = dovek_formats::from_json<StoredToken>(text);
  if (!r) return std::unexpected(AuthError::json(std::move(r.error())));
  // Nanoseconds of a second or more carry into the seconds.
  uint64_t carry = r->expires_at.nanos_since_epoch / 1'000'000'000u;
  // 5 s and 2,500,000,000 ns give a carry of 2 and end as 7 s and 500,000,000 ns. Expiries compare
  // by seconds first, so the remainder has to stay below a second.
  if (carry) {
    if (r->expires_at.secs_since_epoch > std::numeric_limits<uint64_t>::max() - carry)
      return std::unexpected(AuthError::json_write("overflow when adding nanoseconds to seconds"));
    r->expires_at.secs_since_epoch += carry;
    r->expires_at.nanos_since_epoch %= 1'000'000'000u;
  }
  return std::move(*r);
}

std::expected<std::optional<StoredToken>, AuthError> load() {
  auto storage = storage::active();
  auto r = storage->load();
  if (r || r.error().kind() != AuthError::Kind::Json) return r;
  dovek_log::warn("dovek_auth::token", "stored token doesn't match current schema; wiping and forcing re-login",
                  {{"error", r.error().to_string()}});
  // A login that another process saved since the read above is still there: hand that out.
  auto wiped = storage->delete_if_unparsable();
  // False means nothing was removed, so the record is read once more; if that read fails too, the
  // answer is nobody signed in.
  if (wiped && !*wiped) {
    if (auto now = storage->load()) return now;
  }
  return std::optional<StoredToken>();
}

std::expected<std::string, AuthError> current_account_id() {
  auto r = load();
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(AuthError::not_logged_in());
  auto id = (*r)->account_id();
  if (!id) return std::unexpected(AuthError::stable_identity_missing());
  return *id;
}

Expiry now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // The fields are unsigned: a clock set before 1970 gives zero instead of wrapping to a huge
  // time.
  if (ns < 0) return {};
  return Expiry{static_cast<uint64_t>(ns / 1'000'000'000), static_cast<uint32_t>(ns % 1'000'000'000)};
}

}  // namespace dovek_auth::token
