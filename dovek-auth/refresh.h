#pragma once

// Keeps one stored login usable: hands out the token while it is not due, refreshes it one at a
// time across tasks and processes, and removes it only when the issuer definitely refuses it.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-auth/error.h"
#include "dovek-auth/oauth.h"
#include "dovek-auth/storage.h"

namespace dovek_auth::refresh {

using token::StoredToken;
using Outcome = std::expected<StoredToken, AuthError>;

// Due when it expires at or before now plus 60 seconds.
bool needs_refresh(const StoredToken& token);

// Whether a failed refresh means the login is gone for good: the issuer's `invalid_grant`, or
// any refusal below 500 from the token endpoint. Server errors are passing.
bool is_definite_refusal(uint16_t status, const std::string& code);

class AuthRefresher {
 public:
  // `blocking` is the pool that file locks and requests run on.
  [[nodiscard]] static std::expected<AuthRefresher, AuthError> create(oauth::OAuthConfig config,
                                                                      std::shared_ptr<storage::TokenStorage> storage,
                                                                      dovek_async::Executor blocking);

  [[nodiscard]] std::expected<std::optional<StoredToken>, AuthError> proactive_refresh_candidate() const;
  [[nodiscard]] dovek_async::Async<Outcome> refresh_if_needed() const;
  [[nodiscard]] dovek_async::Async<Outcome> force_refresh(std::string stale_access_token) const;
  [[nodiscard]] dovek_async::Async<std::expected<std::string, AuthError>> access_token() const;
  [[nodiscard]] std::expected<std::string, AuthError> stored_account_id() const;
  [[nodiscard]] std::expected<void, AuthError> guard_account(const StoredToken& token) const;
  // Blocking: reads and may delete the stored login.
  [[nodiscard]] Outcome handle_refresh_error(uint16_t status, std::string_view body, const StoredToken& sent) const;

  // The same refreshes in a task of their own that finishes even when the caller goes away.
  [[nodiscard]] dovek_async::Async<Outcome> refresh_if_needed_durable() const;
  [[nodiscard]] dovek_async::Async<Outcome> force_refresh_durable(std::string stale_access_token) const;
  // Joins every durable refresh and returns the first failure nobody collected.
  [[nodiscard]] dovek_async::Async<std::expected<void, AuthError>> drain() const;

  const oauth::OAuthConfig& config() const;

  struct Shared;

 private:
  explicit AuthRefresher(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  [[nodiscard]] dovek_async::Async<Outcome> locked_refresh(std::optional<std::string> stale) const;
  [[nodiscard]] Outcome request_refresh(const StoredToken& token) const;
  std::shared_ptr<Shared> s_;
};

}  // namespace dovek_auth::refresh
