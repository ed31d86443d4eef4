/*
 * Turns a refused access token into a newer one by a forced refresh, passing a refresh failure on
 * as its own error.
 */
#include "dovek-auth/fresh_token.h"

namespace dovek_auth::fresh_token {

dovek_async::Async<std::expected<std::string, AuthError>> renewed_token(const refresh::AuthRefresher& refresher,
                                                                        std::string refused,
                                                                        std::optional<std::string> account) {
  auto forcing = refresher.force_refresh(std::move(refused));
  auto fresh = co_await std::move(forcing);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  // With no account named, the new token is returned without an account check.
  if (!account) co_return std::move(fresh->access_token);
  co_return std::move(*fresh).access_token_for_account(*account);
}

}  // namespace dovek_auth::fresh_token
