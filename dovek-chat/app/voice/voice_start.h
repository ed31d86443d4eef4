#pragma once

// Starting a voice call from the chat: the helper program, a usable token for the signed-in
// account, one retry after a forced refresh when the service refuses the token, and one sentence
// for every way it can fail.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "async/fwd.h"
#include "dovek-voice/call.h"
#include "dovek-voice/event.h"

namespace dovek_async {
template <class T>
class Queue;
}
namespace dovek_auth::refresh {
class AuthRefresher;
}
namespace dovek_config {
struct Config;
}
namespace dovek_env {
class Environment;
}

namespace dovek_chat::app::voice {

// How a call failed to start, in the order of the sentences.
enum class VoiceStartFailure : uint8_t {
  SignIn = 0,       // not signed in, or the service refused the token
  NewSignIn = 1,    // the service refused the account
  NotInPlan = 2,    // the plan has no voice
  TooMany = 3,      // too many voice sessions
  Refused = 4,      // any other refusal
  Failed = 5,       // any other failure
  NotInstalled = 6  // no helper program
};

std::string voice_failure_text(VoiceStartFailure kind);

struct VoiceSettings {
  std::string base_url;
  std::string voice = "felt";
  std::filesystem::path helper;
  std::string access_token;
};

// Where a call's events go, in order, from any thread; false once nobody receives them any more,
// which ends the forwarding.
using CallEvents = std::function<bool(dovek_voice::call::VoiceEvent)>;

using StartCall = std::function<dovek_async::Async<std::expected<dovek_voice::call::VoiceCall, VoiceStartFailure>>(
    VoiceSettings settings, CallEvents events)>;

// A starter that starts no call: voice is not installed.
StartCall voice_not_enabled();

// The starter of real calls: the voice service's socket, then the helper in `env`; the call's
// events go to the given sink until the call has ended.
StartCall voice_calls(dovek_env::Environment env, dovek_async::Executor blocking);

// Hands each event of `events` to `sink`, unchanged and in order, until the queue has ended and
// is empty or the sink refuses one, which closes the queue.
[[nodiscard]] dovek_async::Async<void> forward_events(
    std::shared_ptr<dovek_async::Queue<dovek_voice::call::VoiceEvent>> events, CallEvents sink);

// The chat's failure for a call that did not start.
VoiceStartFailure start_failure(dovek_voice::call::StartError error);

// VELMORA_TEST_VOICE_HELPER when set, else velmora-voice beside the running program.
[[nodiscard]] std::expected<std::filesystem::path, VoiceStartFailure> voice_helper_path(
    const dovek_env::Environment& env);

// The running call's handle; its events go to `events`.
[[nodiscard]] dovek_async::Async<std::expected<dovek_voice::call::VoiceCall, std::string>> start_voice(
    std::string account_id, std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher,
    const dovek_config::Config& config, const dovek_env::Environment& env, StartCall start, CallEvents events);

}  // namespace dovek_chat::app::voice
