#include "dovek-chat/app/voice/voice_host.h"

#include <atomic>
#include <limits>
#include <utility>

#include "async/awaitable.h"
#include "async/channel.h"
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

// Posts a call's updates on the App's channel tagged with the call's number. A call may speak
// before its start has returned (its first messages can come with the upgrade's answer), when its
// number is not known yet: those updates are held and posted, in order, once it is.
class Tagged {
 public:
  explicit Tagged(event::AppEventSender tx) : tx_(std::move(tx)) {}

  // From any thread; false once the App's channel is gone.
  bool post(dovek_tui::voice::VoiceUpdate update) {
    if (!open_.load()) return false;
    (void)held_.try_send(update);  // room for ever
    pass();
    return open_.load();
  }

  // The call's number is known: what was held goes out first.
  void number(uint64_t number) {
    number_.store(number);
    pass();
  }

 private:
  // Hands on what is held once the number is known. One thread at a time does it, so updates
  // keep their order; one that finds another at it leaves its update to that one, which looks
  // again after it has let go.
  void pass() {
    while (number_.load() != 0 && !passing_.exchange(true)) {
      for (dovek_tui::voice::VoiceUpdate update; held_.try_receive(update);)
        if (!tx_.send(event::VoiceEvent{.call = number_.load(), .update = std::move(update)})) open_.store(false);
      passing_.store(false);
      if (!held_.ready()) return;
    }
  }

  event::AppEventSender tx_;
  dovek_async::Queue<dovek_tui::voice::VoiceUpdate> held_{std::numeric_limits<size_t>::max()};
  std::atomic<uint64_t> number_{0};  // no call has 0
  std::atomic<bool> passing_{false};
  std::atomic<bool> open_{true};
};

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
  auto tagged = std::make_shared<Tagged>(events);
  voice_service::VoiceEvents updates = [tagged](dovek_tui::voice::VoiceUpdate update) {
    return tagged->post(std::move(update));
  };
  auto start_op = service.start(std::move(updates));
  auto started = co_await std::move(start_op);
  if (!started) co_return say(out, terminal, started.error());
  const uint64_t number = ++VOICE_CALLS;
  (void)send.send(ui::ev::VoiceCallStarted{Voice::Call{.call = std::move(*started), .muted = false, .number = number}});
  // Posted after the call is stored, so that none of its updates is taken for another call's.
  tagged->number(number);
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
