#include "dovek-app-server/live/suggestion.h"

#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-app-server/live/session.h"
#include "dovek-auth/fresh_token.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/titles/side_reply.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/error.h"
#include "execution-contracts/cancel_asio.h"

namespace dovek_app_server::live {

namespace v1 = dovek_protocol::v1;
using dovek_execution_contracts::cancel::CancelToken;

namespace {

using SuggestionOutcome = std::expected<std::optional<std::string>, v1::Error>;

dovek_async::Async<void> take_hold(const LoopHold& hold, std::optional<LoopHold::Held>& out) {
  auto op = hold.hold();
  out.emplace(co_await std::move(op));
}

// The hold, or none once `stop` fired first.
dovek_async::Async<std::optional<LoopHold::Held>> hold_unless(const LoopHold& hold, const CancelToken& stop) {
  std::optional<LoopHold::Held> held;
  auto race = dovek_async::first_of(take_hold(hold, held), stop.cancelled());
  if (co_await std::move(race) != 0) co_return std::nullopt;
  co_return held;
}

v1::Error engine_error(const dovek_runtime::Error& e) {
  return v1::Error{v1::ErrorCode::Internal, e.person_sentence()};
}

}  // namespace

dovek_async::Async<SuggestionOutcome> generate_suggestion(std::shared_ptr<const LiveSession> session,
                                                          SuggestionHost host, std::string session_id,
                                                          std::string turn_id, CancelToken stop) {
  auto holding = hold_unless(session->turns().work_hold(), stop);
  auto work = co_await std::move(holding);
  if (!work) co_return std::nullopt;
  if (session->turns().running() || session->session_id() != session_id)
    co_return std::unexpected(v1::Error{v1::ErrorCode::Conflict, kNotCurrent});
  auto taking = session->suggestion().take(turn_id);
  auto withdrawn = co_await std::move(taking);
  if (!withdrawn) co_return std::unexpected(v1::Error{v1::ErrorCode::Conflict, kNoEligibleTurn});
  std::optional<dovek_core::session::PreparedRequest> prepared;
  {
    // Had at once, it is read even when `stop` has fired meanwhile.
    auto trying = session->conversation_hold().try_hold();
    auto chat = co_await std::move(trying);
    if (!chat) {
      auto reading = hold_unless(session->conversation_hold(), stop);
      chat = co_await std::move(reading);
    }
    if (!chat) co_return std::nullopt;
    prepared = session->chat(*chat).suggestion_request();
  }
  work->release();
  if (!prepared) co_return std::unexpected(v1::Error{v1::ErrorCode::Internal, "context unavailable"});

  // One token for the blocking call: the request's stop or the slot's withdrawal ends it.
  CancelToken both;
  auto on_stop = stop.on_cancel([both] { both.cancel(); });
  auto on_withdraw = withdrawn->on_cancel([both] { both.cancel(); });
  const bool keyless = prepared->ollama;
  // The credential and the call, ended as a whole once the request or the slot is withdrawn: a
  // credential that does not come holds the answer up no longer than the call itself may.
  auto run = [&]() -> dovek_async::Async<SuggestionOutcome> {
    // The account's token, newer than `refused` when one is named; a keyless model needs none.
    auto account_token =
        [&](std::optional<std::string> refused) -> dovek_async::Async<std::expected<std::string, v1::Error>> {
      if (!host.credentials) co_return std::unexpected(v1::Error{v1::ErrorCode::Internal, "No credentials"});
      auto asking = host.credentials->credential(std::move(refused));
      auto credential = co_await std::move(asking);
      if (!credential) co_return std::unexpected(engine_error(credential.error()));
      auto bound = std::move(*credential).for_account(session->account_id());
      if (!bound) co_return std::unexpected(engine_error(bound.error()));
      co_return std::move(*bound);
    };
    std::string first;
    if (!keyless) {
      auto asking = account_token(std::nullopt);
      auto token = co_await std::move(asking);
      if (!token) co_return std::unexpected(std::move(token.error()));
      first = std::move(*token);
    }
    using Ran = std::expected<std::optional<std::string>, dovek_core::error::DovekError>;
    // No answer once the request or the slot is withdrawn, before the call or during it.
    auto suggest = [&](std::string token) -> dovek_async::Async<std::optional<Ran>> {
      if (both.is_cancelled()) co_return std::nullopt;
      // Awaited here: the answer streams on the session's loop without holding a pool thread.
      auto running = dovek_core::session::suggestion::run_suggestion_async(*prepared, token, both);
      auto ran = co_await std::move(running);
      if (both.is_cancelled()) co_return std::nullopt;
      co_return std::move(ran);
    };
    auto suggesting = dovek_auth::fresh_token::with_fresh_token(
        std::move(first), suggest,
        [keyless](const std::optional<Ran>& ran) {
          return !keyless && ran && !*ran && ran->error().is<dovek_core::error::DovekError::TokenExpired>();
        },
        [&](std::string refused) { return account_token(std::move(refused)); });
    auto suggested = co_await std::move(suggesting);
    if (!suggested) co_return std::unexpected(std::move(suggested.error()));
    if (!*suggested) co_return std::nullopt;
    auto& ran = **suggested;
    if (ran) co_return std::move(*ran);
    co_return std::unexpected(v1::Error{v1::ErrorCode::Internal, ran.error().to_string()});
  };
  auto running = dovek_execution_contracts::cancel::with_cancel(both, run());
  auto outcome = co_await std::move(running);
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

}  // namespace dovek_app_server::live
