/*
 * Carries a start from a signed-in account to a running call: start_voice finds the helper, gets a
 * token and calls the given starter, and turns a failure into a sentence only at the end. Until
 * then failures stay as kinds, because the retry depends on telling a sign-in refusal from the
 * rest. The starter is either the one from voice_calls, which runs the helper and forwards its
 * events, or the one that refuses every call.
 */
#include "dovek-chat/app/voice/voice_start.h"

#include "async/channel.h"
#include "async/race.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-auth/fresh_token.h"
#include "dovek-auth/refresh.h"
#include "dovek-voice/run.h"
#include "env/environment.h"
#include "fs/entry.h"
#include "velmora-program/exec_lines.h"

namespace dovek_chat::app::voice {

std::string voice_failure_text(VoiceStartFailure kind) {
  switch (kind) {
    case VoiceStartFailure::SignIn:
      return "Voice needs you to sign in: run /login, then /voice again.";
    case VoiceStartFailure::NewSignIn:
      return "Voice needs a new sign-in: run /logout, then /login, then /voice again.";
    case VoiceStartFailure::NotInPlan:
      return "Voice is not included in your organization's plan.";
    case VoiceStartFailure::TooMany:
      return "You already have the most voice sessions open that you can. End one and try again.";
    case VoiceStartFailure::NotInstalled:
      return "Voice is not installed with this copy of velmora.";
    case VoiceStartFailure::Refused:
    case VoiceStartFailure::Failed:
      break;
  }
  return "Voice is unavailable right now. Try again in a moment.";
}

StartCall voice_not_enabled() {
  return [](VoiceSettings,
            CallEvents) -> dovek_async::Async<std::expected<dovek_voice::call::VoiceCall, VoiceStartFailure>> {
    co_return std::unexpected(VoiceStartFailure::NotInstalled);
  };
}

// The choice of kind decides about the retry in start_voice: only SignIn brings a second try with
// a renewed token, while NewSignIn goes straight to the user.
VoiceStartFailure start_failure(dovek_voice::call::StartError error) {
  using E = dovek_voice::call::StartError;
  switch (error) {
    case E::SignInRequired:
      return VoiceStartFailure::SignIn;
    case E::NewSignInRequired:
      return VoiceStartFailure::NewSignIn;
    case E::NotInPlan:
      return VoiceStartFailure::NotInPlan;
    case E::TooManySessions:
      return VoiceStartFailure::TooMany;
    case E::HelperMissing:
      return VoiceStartFailure::NotInstalled;
    case E::Unavailable:
    case E::BadServiceUrl:
      break;
  }
  return VoiceStartFailure::Failed;
}

// Runs for as long as the call has events and hands them on one at a time, which keeps their
// order. It holds its own share of the queue, since nobody waits for it.
dovek_async::Async<void> forward_events(std::shared_ptr<dovek_async::Queue<dovek_voice::call::VoiceEvent>> events,
                                        CallEvents sink) {
  for (;;) {
    auto receiving = events->receive();
    auto event = co_await std::move(receiving);
    if (!event) co_return;
    if (!sink(std::move(*event))) {
      // Nobody takes the call's events any more: it discards them as it publishes them.
      events->close();
      co_return;
    }
  }
}

// The coroutine reads the environment and executor from the closure, so the returned starter must
// live until a start has finished.
StartCall voice_calls(dovek_env::Environment env, dovek_async::Executor blocking) {
  return [env = std::move(env), blocking = std::move(blocking)](
             VoiceSettings settings,
             CallEvents events) -> dovek_async::Async<std::expected<dovek_voice::call::VoiceCall, VoiceStartFailure>> {
    using Out = std::expected<dovek_voice::call::VoiceCall, VoiceStartFailure>;
    const dovek_voice::call::CallSettings call{
        .service_url = settings.base_url, .voice_id = settings.voice, .helper_path = settings.helper};
    auto starting = dovek_voice::call::run_call(call, std::move(settings.access_token), env, blocking);
    auto started = co_await std::move(starting);
    if (!started) co_return Out(std::unexpected(start_failure(started.error())));
    auto ex = co_await dovek_async::current_executor();
    // Detached because forwarding lasts as long as the call, while the start has to return the
    // handle now.
    dovek_async::detach(ex, forward_events(std::move(started->events), std::move(events)));
    co_return Out(std::move(started->call));
  };
}

std::expected<std::filesystem::path, VoiceStartFailure> voice_helper_path(const dovek_env::Environment& env) {
  if (auto given = env.get("VELMORA_TEST_VOICE_HELPER")) return std::filesystem::path(*given);
  auto exe = velmora_program::exec_lines::current_executable();
  if (!exe) return std::unexpected(VoiceStartFailure::NotInstalled);
  // Resolved first so that a program started through a link looks for the helper beside the real
  // file, not beside the link.
  auto canonical = dovek_fs::file::real_path(*exe);
  if (!canonical) return std::unexpected(VoiceStartFailure::NotInstalled);
  return canonical->parent_path() / "velmora-voice";
}

dovek_async::Async<std::expected<dovek_voice::call::VoiceCall, std::string>> start_voice(
    std::string account_id, std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher,
    const dovek_config::Config& config, const dovek_env::Environment& env, StartCall start, CallEvents events) {
  using Result = std::expected<dovek_voice::call::VoiceCall, std::string>;
  auto fail = [](VoiceStartFailure kind) { return Result(std::unexpected(voice_failure_text(kind))); };
  // Looked for before the token, so that a missing helper fails without a refresh.
  auto helper = voice_helper_path(env);
  if (!helper) co_return fail(helper.error());
  auto stored = co_await refresher->refresh_if_needed();
  if (!stored) co_return fail(VoiceStartFailure::SignIn);
  // Copied before the login is moved from below; the renewal needs to know which token was
  // refused.
  std::string sent = stored->access_token;
  auto token = std::move(*stored).access_token_for_account(account_id);
  if (!token) co_return fail(VoiceStartFailure::SignIn);
  VoiceSettings settings{.base_url = config.development.voice_api_url,
                         .voice = "felt",
                         .helper = *helper,
                         .access_token = std::move(*token)};
  // The token may have been revoked early: one forced refresh and one more try.
  auto starting = dovek_auth::fresh_token::with_fresh_token(
      std::move(sent),
      [&](std::string token) {
        settings.access_token = std::move(token);
        // Both are copied, not moved, because a second try needs them again. The lambdas refer to
        // this coroutine's locals, which stay alive while it waits for the result.
        return start(settings, events);
      },
      [](const auto& call) { return !call && call.error() == VoiceStartFailure::SignIn; },
      [&](std::string refused) {
        return dovek_auth::fresh_token::renewed_token(*refresher, std::move(refused), account_id);
      });
  auto started = co_await std::move(starting);
  // The result has two layers. An outer failure means the token handling itself gave up and is
  // shown as a sign-in problem; the inner one is the starter's own answer and keeps its kind, so
  // NotInPlan still reaches the user as the plan sentence.
  if (!started) co_return fail(VoiceStartFailure::SignIn);
  auto call = std::move(*started);
  if (!call) co_return fail(call.error());
  co_return Result(std::move(*call));
}

}  // namespace dovek_chat::app::voice
