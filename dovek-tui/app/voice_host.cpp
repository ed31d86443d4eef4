/*
 * Carries out the voice command on app.voice, whose presence means a call is running. An empty
 * argument toggles the call, `stop` ends it, `mute` flips its mute state, and other text gets the
 * usage line. app.voice is set only after the host has started the call.
 */
#include "dovek-tui/app/voice_host.h"

#include "async/awaitable.h"
#include "text/ascii.h"

namespace dovek_tui::app::voice_host {

namespace {

IoResult say(App& app, Terminal& terminal, std::string_view text) {
  return app.commit(6, {Line::raw(std::string(text))}, terminal);
}

void stop_call(App& app) {
  // The state is moved out and cleared before stop() runs, since moving from an optional leaves it
  // engaged and app.voice would still count as running.
  auto call = std::move(app.voice);
  app.voice.reset();
  if (call && call->call) call->call->stop();
}

}  // namespace

dovek_async::Async<IoResult> run(App& app, Terminal& terminal, std::string_view argument,
                                 const host_dispatcher::HostDispatcher& host) {
  const std::string arg(dovek_text::trim_ascii_space(argument));
  const bool running = app.voice.has_value();
  if (arg.empty() && running) {
    stop_call(app);
    co_return say(app, terminal, kVoiceOff);
  }
  if (arg == "stop" || arg == "mute") {
    if (!running) co_return say(app, terminal, kVoiceNotOn);
    if (arg == "stop") {
      stop_call(app);
      co_return say(app, terminal, kVoiceOff);
    }
    app.voice->muted = !app.voice->muted;
    if (app.voice->call) app.voice->call->mute(app.voice->muted);
    co_return IoResult{};
  }
  if (!arg.empty()) co_return say(app, terminal, kUsage);
  auto start_op = host.start_voice_call();
  auto started = co_await std::move(start_op);
  if (!started) co_return say(app, terminal, started.error());
  app.voice = App::VoiceState{.call = std::move(*started), .muted = false, .number = ++VOICE_CALLS};
  co_return IoResult{};
}

}  // namespace dovek_tui::app::voice_host
