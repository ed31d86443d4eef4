#include "dovek-chat/app/voice/voice_host.h"

#include "dovek-chat/app/voice/voice_service.h"

#include <utility>

#include "async/awaitable.h"
#include "dovek-chat/app/ui/events.h"
#include "text/ascii.h"

namespace dovek_chat::app::voice::voice_host {

namespace {

IoResult say(hosting::TranscriptWriter& out, Terminal& terminal, std::string_view text) {
  return out.commit(dovek_tui::commit::BlockKind::Notice, {Line::raw(std::string(text))}, terminal);
}

}  // namespace

dovek_async::Async<IoResult> run(const Voice& voice, ui::Sender& send, hosting::TranscriptWriter& out,
                                 const event::AppEventSender& events, Terminal& terminal, std::string_view argument,
                                 const voice_service::VoiceService& service) {
  const std::string arg(dovek_text::trim_ascii_space(argument));
  const bool running = voice.call() != nullptr;
  if (arg.empty() && running) {
    (void)send.send(ui::ev::VoiceCallStopped{});
    co_return say(out, terminal, kVoiceOff);
  }
  if (arg == "stop" || arg == "mute") {
    if (!running) co_return say(out, terminal, kVoiceNotOn);
    if (arg == "stop") {
      (void)send.send(ui::ev::VoiceCallStopped{});
      co_return say(out, terminal, kVoiceOff);
    }
    (void)send.send(ui::ev::VoiceMuteToggled{});
    co_return IoResult{};
  }
  if (!arg.empty()) co_return say(out, terminal, kUsage);
  // The call's number is known once it has started; updates sent before then carry 0, which no
  // call has, and are dropped.
  auto number = std::make_shared<std::atomic<uint64_t>>(0);
  voice_service::VoiceEvents updates = [tx = events, number](dovek_tui::voice::VoiceUpdate update) {
    return tx.send(event::VoiceEvent{.call = number->load(), .update = std::move(update)});
  };
  auto start_op = service.start(std::move(updates));
  auto started = co_await std::move(start_op);
  if (!started) co_return say(out, terminal, started.error());
  number->store(++VOICE_CALLS);
  (void)send.send(
      ui::ev::VoiceCallStarted{Voice::Call{.call = std::move(*started), .muted = false, .number = number->load()}});
  co_return IoResult{};
}

dovek_async::Async<IoResult> run(Voice& voice, hosting::TranscriptWriter& out, const event::AppEventSender& events,
                                 Terminal& terminal, std::string_view argument,
                                 const voice_service::VoiceService& service) {
  ui::PartSender send({.voice = &voice});
  auto op = run(std::as_const(voice), send, out, events, terminal, argument, service);
  co_return co_await std::move(op);
}

}  // namespace dovek_chat::app::voice::voice_host
