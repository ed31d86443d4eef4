#include "dovek-runtime/account_turn.h"

#include <stop_token>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-auth/error.h"
#include "dovek-auth/fresh_token.h"
#include "dovek-core/error.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/engine_options.h"
#include "dovek-core/session/turns/turn.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/plugins/activation.h"
#include "dovek-telemetry/context.h"
#include "dovek-telemetry/turn.h"

namespace dovek_runtime::turn {

namespace {

using dovek_core::DovekError;
using EngineResult = std::expected<void, DovekError>;
namespace engine_turn = dovek_core::session::turn;

// Steps from the credential to the end of the engine's work.
[[nodiscard]] dovek_async::Async<std::expected<TurnEnd, Error>> credentialed_turn(const TurnInputs& in) {
  auto& session = *in.context.session;
  const auto& cancel = in.context.cancel;
  // A custom provider that takes no account token never asks for one, not even after an expiry.
  if (session.ollama) {
    auto ran = co_await engine_turn::run_turn(in.context);
    if (!ran) co_return std::unexpected(Error::dovek(ran.error()));
    co_return TurnEnd::Ran;
  }
  auto request = fresh_credential(in.credentials, in.account, std::optional<std::string>(), cancel);
  auto token = co_await std::move(request);
  if (!token) co_return std::unexpected(std::move(token.error()));
  if (!*token) co_return TurnEnd::Cancelled;

  // A refused token is renewed once. The second call goes on with the same turn when its input is
  // in the history already, instead of sending it twice.
  using Answer = std::expected<TurnEnd, DovekError>;
  auto start = [&](std::string token) -> dovek_async::Async<Answer> {
    session.set_jwt(std::move(token));
    auto ran = co_await engine_turn::run_turn(in.context);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    co_return TurnEnd::Ran;
  };
  auto go_on = [&](std::string token) -> dovek_async::Async<Answer> {
    session.set_jwt(std::move(token));
    EngineResult ran;
    if (session.turn_state().turn_kept_output) {
      if (cancel.is_cancelled()) co_return TurnEnd::Cancelled;
      ran = co_await engine_turn::resume_turn(in.context);
    } else {
      ran = co_await engine_turn::run_turn(in.context);
    }
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    co_return TurnEnd::Ran;
  };
  auto refused = [](const Answer& answer) { return !answer && answer.error().is<DovekError::TokenExpired>(); };
  // A renewal that does not come ends the turn as it stands: cancelled, or with the failure.
  auto renew = [&](std::string stale) -> dovek_async::Async<std::expected<std::string, std::expected<TurnEnd, Error>>> {
    auto refresh = fresh_credential(in.credentials, in.account, std::move(stale), cancel);
    auto fresh = co_await std::move(refresh);
    using End = std::expected<TurnEnd, Error>;
    if (!fresh) co_return std::unexpected(End(std::unexpect, std::move(fresh.error())));
    if (!*fresh) co_return std::unexpected(End(TurnEnd::Cancelled));
    co_return std::move(**fresh);
  };
  auto calling = dovek_auth::fresh_token::with_fresh_token(std::move(**token), start, refused, renew, go_on);
  auto called = co_await std::move(calling);
  if (!called) co_return std::move(called.error());
  if (!*called) co_return std::unexpected(Error::dovek(called->error()));
  co_return **called;
}

}  // namespace

dovek_async::Async<std::expected<std::optional<std::string>, Error>> fresh_credential(
    std::shared_ptr<const credentials::CredentialProvider> credentials, std::string account,
    std::optional<std::string> rejected, dovek_execution_contracts::cancel::CancelToken cancel) {
  using Answer = std::expected<credentials::AccessCredential, Error>;
  if (cancel.is_cancelled()) co_return std::nullopt;
  // A run without a signed-in account has no provider to ask.
  if (!credentials) co_return std::unexpected(Error::auth(dovek_auth::error::AuthError::not_logged_in()));
  std::optional<Answer> answer;
  auto race = dovek_async::first_of(dovek_async::quiet_until(cancel.readiness()),
                                    dovek_async::into(credentials->credential(std::move(rejected)), answer));
  co_await std::move(race);
  if (cancel.is_cancelled() || !answer) co_return std::nullopt;
  if (!*answer) co_return std::unexpected(std::move(answer->error()));
  auto token = std::move(**answer).for_account(account);
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return std::move(*token);
}

namespace {

// Plugin activation, credential and engine work, and the undoing of the turn's plugin state.
dovek_async::Async<void> activated_turn(TurnInputs& in, std::optional<std::expected<TurnEnd, Error>>& out) {
  auto& session = *in.context.session;
  const auto& cancel = in.context.cancel;

  // The activation runs as a task of its own and is only waited for: a cancelled turn leaves it to
  // finish on its own rather than tearing down blocking work it may have under way.
  using Activation = std::expected<std::optional<plugins::activation::PluginTurn>, Error>;
  auto here = co_await dovek_async::current_executor();
  // The package files are written on the blocking pool; a host without a runtime has only this loop.
  dovek_async::Executor blocking = here;
  if (in.context.options && in.context.options->runtime) blocking = in.context.options->runtime->blocking_executor();
  // A cancelled turn abandons its discovery too: the call under way ends and a download removes
  // its staging folder, rather than running on past the end of the process.
  auto abandon = std::make_shared<std::stop_source>();
  auto abandoning = cancel.on_cancel([abandon] { abandon->request_stop(); });
  auto preparing =
      dovek_async::spawn(here, plugins::activation::prepare_tooling(
                                   session, in.credentials, in.account, in.context.dispatch, in.context.input.text,
                                   in.plugin_organization, blocking, abandon->get_token()));
  std::optional<Activation> activation;
  auto race = dovek_async::first_of(dovek_async::quiet_until(cancel.readiness()),
                                    dovek_async::into(preparing.join(), activation));
  co_await std::move(race);
  std::optional<plugins::activation::PluginTurn> plugin_turn;
  if (activation && *activation) plugin_turn = std::move(**activation);
  std::optional<std::string> kept_extra = session.system_supplement;
  // The block and its directory are the turn's only: the instructions are as before afterwards.
  auto undo = [&] {
    session.system_supplement = kept_extra;
    plugin_turn.reset();
  };
  if (cancel.is_cancelled() || !activation) {
    undo();
    out = TurnEnd::Cancelled;
    co_return;
  }
  if (!*activation) {
    out = std::unexpected(std::move(activation->error()));
    co_return;
  }
  if (plugin_turn) session.system_supplement = kept_extra.value_or("") + "\n" + plugin_turn->context;

  auto result = co_await credentialed_turn(in);
  undo();
  out = std::move(result);
}

}  // namespace

void count_cancelled_turn() {
  if (auto span = dovek_telemetry::turn::Turn::start())
    std::move(*span).finish(dovek_telemetry::turn::Outcome::Cancelled);
}

dovek_async::Async<std::expected<TurnEnd, Error>> run_turn(TurnInputs in) {
  auto span = dovek_telemetry::turn::Turn::start();
  std::optional<std::expected<TurnEnd, Error>> result;
  auto body = dovek_telemetry::context::in_turn(dovek_telemetry::context::snapshot(span), activated_turn(in, result));
  co_await std::move(body);
  if (span) {
    using Outcome = dovek_telemetry::turn::Outcome;
    std::move(*span).finish(in.context.cancel.is_cancelled() ? Outcome::Cancelled
                            : *result                        ? Outcome::Success
                                                             : Outcome::Failed);
  }
  co_return std::move(*result);
}

}  // namespace dovek_runtime::turn
