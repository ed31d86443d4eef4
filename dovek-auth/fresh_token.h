#pragma once

// The one way to call a service with the account's token: when the service refuses the token (the
// caller tells which answer is a refusal: a 401, UNAUTHENTICATED, an expired-token error), the
// token is refreshed once, past the refused one, and the call made once more; the second answer
// stands, refused or not. For .cpp files that await it.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "async/awaitable.h"
#include "dovek-auth/refresh.h"

namespace dovek_auth::fresh_token {

template <class A>
using Awaited = typename A::value_type;

// `call(token)` gives the service's answer (an Async<R>); `refused(answer)` tells whether it refused
// the token; `renew(refused_token)` gives a token newer than it (an Async<std::expected<Token, E>>),
// whose failure is the result's error; `again(token)` is the second call, made with the renewed
// token (one that goes on from what the refused call left, where repeating it would not do). A
// token is the access token, or what carries it (an identity with its organization, a
// connection).
template <class Token, class Call, class Refused, class Renew, class Again,
          class R = Awaited<std::invoke_result_t<Call&, Token>>,
          class E = typename Awaited<std::invoke_result_t<Renew&, Token>>::error_type>
[[nodiscard]] dovek_async::Async<std::expected<R, E>> with_fresh_token(Token token, Call call, Refused refused,
                                                                       Renew renew, Again again) {
  auto first = call(token);
  R answer = co_await std::move(first);
  if (!refused(std::as_const(answer))) co_return std::expected<R, E>(std::in_place, std::move(answer));
  auto renewing = renew(std::move(token));
  auto renewed = co_await std::move(renewing);
  if (!renewed) co_return std::unexpected(std::move(renewed.error()));
  auto second = again(std::move(*renewed));
  R other = co_await std::move(second);
  co_return std::expected<R, E>(std::in_place, std::move(other));
}

// The same call made twice.
template <class Token, class Call, class Refused, class Renew, class R = Awaited<std::invoke_result_t<Call&, Token>>,
          class E = typename Awaited<std::invoke_result_t<Renew&, Token>>::error_type>
[[nodiscard]] dovek_async::Async<std::expected<R, E>> with_fresh_token(Token token, Call call, Refused refused,
                                                                       Renew renew) {
  auto calling =
      with_fresh_token(std::move(token), std::ref(call), std::move(refused), std::move(renew), std::ref(call));
  co_return co_await std::move(calling);
}

// A renewal through the refresher: a forced refresh past `refused`, and the new token, which must
// be `account`'s when one is named.
[[nodiscard]] dovek_async::Async<std::expected<std::string, AuthError>> renewed_token(
    const refresh::AuthRefresher& refresher, std::string refused, std::optional<std::string> account);

}  // namespace dovek_auth::fresh_token
