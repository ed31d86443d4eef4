/*
 * Sorts events by kind while a view covers the App, then feeds the held ones back. The caller owns
 * the Deferred list and passes the same one to both functions, replaying after the view has
 * closed.
 */
#include "dovek-chat/app/dialogs/picker_host.h"

#include "dovek-tui/approval/overlay.h"
#include "dovek-tui/display/user_input.h"

namespace dovek_chat::app::dialogs::picker_host {

Fate handle_idle_event(event::AppEvent ev, Deferred& deferred) {
  if (auto* a = std::get_if<event::Approval>(&ev)) {
    // Refused as Esc on its overlay would refuse it.
    if (a->reply) (void)a->reply->send(dovek_tui::approval::overlay::PromptChoice::Decline);
    return Fate::Answered;
  }
  if (auto* q = std::get_if<event::UserInput>(&ev)) {
    if (q->reply) (void)q->reply->send(std::nullopt);
    return Fate::Answered;
  }
  // A kind missing from this list is dropped without a trace, so a new event that must outlive the
  // view has to be added here.
  const bool kept =
      std::holds_alternative<event::PromptSuggestion>(ev) || std::holds_alternative<event::SuggestionWithdrawn>(ev) ||
      std::holds_alternative<event::StatusLookupDone>(ev) || std::holds_alternative<event::Agents>(ev) ||
      std::holds_alternative<event::TranscriptRepaint>(ev) || std::holds_alternative<event::ProjectInstructions>(ev) ||
      std::holds_alternative<event::SessionSettingsHeard>(ev) || std::holds_alternative<event::NoticeText>(ev) ||
      std::holds_alternative<event::ErrorNotice>(ev) || std::holds_alternative<event::WholeToolResult>(ev) ||
      std::holds_alternative<event::BackgroundDone>(ev);
  if (!kept) return Fate::Dropped;
  deferred.push_back(std::move(ev));
  return Fate::Kept;
}

void replay_background_events(const event::AppEventSender& events, Deferred& deferred) {
  // Moving from the elements leaves them in the vector; without the clear below, a second replay
  // would send them again.
  for (auto& ev : deferred) (void)events.send(std::move(ev));
  deferred.clear();
}

}  // namespace dovek_chat::app::dialogs::picker_host
