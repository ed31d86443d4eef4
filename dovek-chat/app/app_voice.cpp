// The App's share of a voice call and of background items: their updates, applied alike while
// idle and during a turn, and the keys a running call takes.

#include <algorithm>

#include "dovek-chat/app/app.h"
#include "dovek-chat/app/voice/outcome.h"
#include "text/ascii.h"

namespace dovek_chat::app {

using dovek_tui::custom_terminal::input::Key;
using dovek_tui::custom_terminal::input::KeyCode;
using dovek_tui::voice::VoiceUpdate;

IoResult App::apply_voice_event(const event::VoiceEvent& ev, Terminal& terminal) {
  // Updates are matched by call number, so one from call 3 that arrives while call 4 runs, or
  // after the calls have ended, changes nothing.
  if (!state_.voice.call() || ev.call != state_.voice.call()->number) return {};
  (void)send(ui::ev::VoiceStripUpdated{ev.update});
  const auto& u = ev.update.value;
  if (const auto* said = std::get_if<VoiceUpdate::UserTranscript>(&u)) {
    const auto text = dovek_text::trim_ascii_space(said->text);
    // A blank transcript has already updated the strip but leaves no empty message in the history.
    if (text.empty()) return {};
    return commit(BlockKind::UserMessage, dovek_tui::tail::user_submit_lines_with_skill_mentions(text, {}), terminal);
  }
  if (const auto* reply = std::get_if<VoiceUpdate::AgentTranscript>(&u)) {
    auto line = voice::voice_host::voice_reply_line(reply->text);
    if (!line) return {};
    return commit(BlockKind::Notice, {std::move(*line)}, terminal);
  }
  if (const auto* task = std::get_if<VoiceUpdate::TaskRequested>(&u)) {
    (void)send(ui::ev::InputQueued{composer::queue::queued::Voice{
        .call = state_.voice.call()->number, .text = task->request, .task_id = task->task_id}});
    // Nothing is committed for a task: the request waits in the input queue, tagged with its call
    // and task id.
    return {};
  }
  if (const auto* ended = std::get_if<VoiceUpdate::Ended>(&u)) {
    // Copied, since the event is const and the text is moved into a line below.
    auto message = ended->text;
    (void)send(ui::ev::VoiceCallEnded{});
    // The call has ended by now, with or without a message, and even if the commit fails.
    if (!message) return {};
    return commit(BlockKind::Notice, {Line::raw(std::move(*message))}, terminal);
  }
  return {};
}

IoResult App::apply_background_done(const event::BackgroundDone& done, Terminal& terminal) {
  (void)send(ui::ev::BackgroundUpdated{done.key, done.label});
  // The items were updated above in either case; the message only decides whether a notice
  // follows.
  if (!done.message) return {};
  return commit(BlockKind::Notice, {Line::raw(*done.message)}, terminal);
}

}  // namespace dovek_chat::app
