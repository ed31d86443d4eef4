#include "dovek-runtime/turn.h"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "async/race.h"
#include "async/task.h"
#include "async/waiters.h"
#include "dovek-auth/error.h"
#include "dovek-core/error.h"
#include "dovek-core/session/chat_session.h"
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

// The engine's turn blocks its thread for the whole turn, and the blocking pool is where the turn
// itself sends its file searches: so each run gets a thread of its own.
struct EngineRun {
  std::mutex mu;
  bool done = false;
  std::optional<EngineResult> result;
  std::exception_ptr failure;
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();
  std::thread thread;
};

[[nodiscard]] dovek_async::Async<EngineResult> run_engine(std::function<EngineResult()> work,
                                                          dovek_execution_contracts::cancel::CancelToken cancel) {
  auto run = std::make_shared<EngineRun>();
  // The turn's telemetry context goes along to the engine's thread.
  std::optional<dovek_telemetry::SpanContext> turn_span;
  if (const auto* current = dovek_telemetry::context::current_turn()) turn_span = *current;
  run->thread = std::thread([run, work = std::move(work), turn_span] {
    dovek_telemetry::context::Scope in_turn(turn_span);
    std::optional<EngineResult> r;
    std::exception_ptr failure;
    try {
      r = work();
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(run->mu);
      run->result = std::move(r);
      run->failure = failure;
      run->done = true;
    }
    run->waiters->notify_all();
  });
  std::function<bool()> ready = [run] {
    std::lock_guard lock(run->mu);
    return run->done;
  };
  try {
    co_await dovek_async::wait_until(run->waiters, std::move(ready));
  } catch (...) {
    // The awaiting task was aborted: the thread still uses the caller's session, so stop the turn
    // and let it end before the caller can drop anything.
    cancel.cancel();
    run->thread.join();
    throw;
  }
  run->thread.join();
  if (run->failure) std::rethrow_exception(run->failure);
  co_return std::move(*run->result);
}

[[nodiscard]] dovek_async::Async<EngineResult> engine_turn_run(const TurnInputs& in) {
  auto* session = in.session;
  auto* sink = in.sink;
  const auto* options = in.options;
  auto work = [session, input = in.input, dispatch = in.dispatch, sink, cancel = in.cancel, options]() mutable {
    return engine_turn::run_turn(*session, std::move(input), std::move(dispatch), *sink, cancel, *options);
  };
  co_return co_await run_engine(std::move(work), in.cancel);
}

[[nodiscard]] dovek_async::Async<EngineResult> engine_turn_resume(const TurnInputs& in) {
  auto* session = in.session;
  auto* sink = in.sink;
  const auto* options = in.options;
  auto work = [session, dispatch = in.dispatch, sink, cancel = in.cancel, options]() mutable {
    return engine_turn::resume_turn(*session, std::move(dispatch), *sink, cancel, *options);
  };
  co_return co_await run_engine(std::move(work), in.cancel);
}

// Steps from the credential to the end of the engine's work.
[[nodiscard]] dovek_async::Async<std::expected<TurnEnd, Error>> credentialed_turn(const TurnInputs& in) {
  auto& session = *in.session;
  // A custom provider that takes no account token never asks for one, not even after an expiry.
  const bool exempt = session.ollama;
  std::optional<std::string> stored;
  if (!exempt) {
    auto request = fresh_credential(in.credentials, in.account, std::optional<std::string>(), in.cancel);
    auto token = co_await std::move(request);
    if (!token) co_return std::unexpected(std::move(token.error()));
    if (!*token) co_return TurnEnd::Cancelled;
    session.set_jwt(**token);
    stored = std::move(**token);
  }

  auto first = co_await engine_turn_run(in);
  if (first) co_return TurnEnd::Ran;
  if (exempt || !first.error().is<DovekError::TokenExpired>()) co_return std::unexpected(Error::dovek(first.error()));

  auto refresh = fresh_credential(in.credentials, in.account, stored, in.cancel);
  auto token = co_await std::move(refresh);
  if (!token) co_return std::unexpected(std::move(token.error()));
  if (!*token) {
    session.turn_kept_output = false;
    co_return TurnEnd::Cancelled;
  }
  session.set_jwt(**token);

  EngineResult second;
  if (session.turn_kept_output) {
    // The input is in the history already: go on with the same turn instead of sending it twice.
    if (in.cancel.is_cancelled()) {
      session.turn_kept_output = false;
      co_return TurnEnd::Cancelled;
    }
    second = co_await engine_turn_resume(in);
  } else {
    second = co_await engine_turn_run(in);
  }
  if (!second) co_return std::unexpected(Error::dovek(second.error()));
  co_return TurnEnd::Ran;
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
  auto race = dovek_async::first_of(cancel.cancelled(),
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
  auto& session = *in.session;

  // The activation runs as a task of its own and is only waited for: a cancelled turn leaves it to
  // finish on its own rather than tearing down blocking work it may have under way.
  using Activation = std::expected<std::optional<plugins::activation::PluginTurn>, Error>;
  auto here = co_await dovek_async::current_executor();
  auto preparing = dovek_async::spawn(
      here, plugins::activation::prepare_tooling(session, in.credentials, in.account, in.dispatch, in.input.text));
  std::optional<Activation> activation;
  auto race = dovek_async::first_of(in.cancel.cancelled(), dovek_async::into(preparing.join(), activation));
  co_await std::move(race);
  std::optional<plugins::activation::PluginTurn> plugin_turn;
  if (activation && *activation) plugin_turn = std::move(**activation);
  std::optional<std::string> kept_extra = session.system_supplement;
  auto undo = [&] {
    session.system_supplement = kept_extra;
    if (plugin_turn && !plugin_turn->temp_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(plugin_turn->temp_dir, ec);
    }
  };
  if (in.cancel.is_cancelled() || !activation) {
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

dovek_async::Async<std::expected<TurnEnd, Error>> run_turn(TurnInputs in) {
  auto span = dovek_telemetry::turn::Turn::start();
  std::optional<std::expected<TurnEnd, Error>> result;
  auto body = dovek_telemetry::context::in_turn(dovek_telemetry::context::snapshot(span), activated_turn(in, result));
  co_await std::move(body);
  if (span) {
    using Outcome = dovek_telemetry::turn::Outcome;
    std::move(*span).finish(in.cancel.is_cancelled() ? Outcome::Cancelled
                            : *result                ? Outcome::Success
                                                     : Outcome::Failed);
  }
  co_return std::move(*result);
}

}  // namespace dovek_runtime::turn
