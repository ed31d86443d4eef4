#include "dovek-remote/credentials.h"

#include "async/awaitable.h"
#include "dovek-auth/error.h"

namespace dovek_remote::credentials {

using dovek_runtime::credentials::AccessCredential;

std::string HostCredentials::pin(const std::string& account) const {
  std::lock_guard lock(mu_);
  if (!pin_) pin_ = account;
  return *pin_;
}

dovek_async::Async<std::expected<AccessCredential, dovek_runtime::Error>> HostCredentials::credential(
    std::optional<std::string> stale) const {
  auto op = inner_->credential(std::move(stale));
  auto got = co_await std::move(op);
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (got->account != pin(got->account))
    co_return std::unexpected(dovek_runtime::Error::auth(dovek_auth::error::AuthError::account_changed()));
  co_return std::move(*got);
}

dovek_async::Async<std::expected<void, dovek_runtime::Error>> HostCredentials::drain() const {
  auto op = inner_->drain();
  co_return co_await std::move(op);
}

std::optional<std::string> HostCredentials::signed_in_account() const {
  auto account = inner_->signed_in_account();
  if (!account) return std::nullopt;
  std::lock_guard lock(mu_);
  if (pin_ && *pin_ == *account) return account;
  return std::nullopt;
}

}  // namespace dovek_remote::credentials
