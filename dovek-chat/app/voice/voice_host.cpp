#include "dovek-chat/app/voice/voice_host.h"

#include <utility>

#include "async/awaitable.h"
#include "dovek-chat/app/ui/events.h"
#include "dovek-chat/app/ui/interface_state.h"
#include "dovek-chat/app/voice/outcome.h"
#include "dovek-chat/app/voice/voice_service.h"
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

IoResult apply_update(const ui::InterfaceState& state, ui::Sender& send, hosting::TranscriptWriter& out,
                      const event::VoiceEvent& ev, Terminal& terminal) {
  if (!state.voice.call() || ev.call != state.voice.call()->number) return {};
  (void)send.send(ui::ev::VoiceStripUpdated{ev.update});
  const auto& u = ev.update.value;
  using dovek_tui::voice::VoiceUpdate;
  if (const auto* said = std::get_if<VoiceUpdate::UserTranscript>(&u)) {
    const auto text = dovek_text::trim_ascii_space(said->text);
    if (text.empty()) return {};
    return out.commit(dovek_tui::commit::BlockKind::UserMessage,
                      dovek_tui::tail::user_submit_lines_with_skill_mentions(text, {}), terminal);
  }
  if (const auto* reply = std::get_if<VoiceUpdate::AgentTranscript>(&u)) {
    auto line = voice_reply_line(reply->text);
    if (!line) return {};
    return out.commit(dovek_tui::commit::BlockKind::Notice, {std::move(*line)}, terminal);
  }
  if (const auto* task = std::get_if<VoiceUpdate::TaskRequested>(&u)) {
    (void)send.send(ui::ev::InputQueued{composer::queue::queued::Voice{
        .call = state.voice.call()->number, .text = task->request, .task_id = task->task_id}});
    return {};
  }
  if (const auto* ended = std::get_if<VoiceUpdate::Ended>(&u)) {
    auto message = ended->text;
    (void)send.send(ui::ev::VoiceCallEnded{});
    if (!message) return {};
    return out.commit(dovek_tui::commit::BlockKind::Notice, {Line::raw(std::move(*message))}, terminal);
  }
  return {};
}

}  // namespace dovek_chat::app::voice::voice_host
