#include "dovek-chat/app/ui/events.h"

#include <utility>

#include "dovek-chat/app/composer/paste.h"
#include "dovek-chat/app/dialogs/dialog_openers.h"
#include "dovek-chat/app/overloaded.h"
#include "dovek-chat/app/ui/interface_state.h"

namespace dovek_chat::app::ui {

namespace {

void follow_composer(InterfaceState& s) { s.hints.follow_composer(s.input_area.composer().buffer().empty()); }

void give_back_steering(InterfaceState& s, const ev::SteeringGivenBack& e) {
  auto taken = s.live.take_steering();
  if (!taken || e.drop) return;
  auto& input = *taken;
  auto& conversation = s.conversation;
  if (input.recorded_message && *input.recorded_message < conversation.earlier_messages().size())
    conversation.forget_earlier_message(*input.recorded_message);
  if (input.restore_into_composer && s.input_area.composer().buffer().empty()) {
    s.input_area.composer().restore_submit(input.submission);
    return;
  }
  s.input_area.queue().push_back(composer::queue::queued::Prompt{std::move(input.submission)});
  if (input.recorded_message || e.pause || input.pause_queue) s.input_area.set_queue_paused(true);
}

// Another session took the shown one's place: what belonged to the old one goes.
void session_changed(InterfaceState& s, const Event& what) {
  if (std::holds_alternative<change::AccountSession>(what)) {
    s.input_area.queue() = composer::queue::QueueController{};
    (void)s.live.take_steering();
    s.conversation.clear_earlier_messages();
    s.conversation.set_edit_anchor(std::nullopt);
    s.status.agents().clear();
    s.switching.set_side_exists(false);
    return;
  }
  s.switching.set_side_exists(false);
  s.status.reset_counters();
  s.conversation.clear_earlier_messages();
  if (std::holds_alternative<change::ClearedSession>(what)) return;
  s.conversation.set_edit_anchor(std::nullopt);
  s.conversation.pager_replacements().clear();
}

}  // namespace

Reply apply(InterfaceState& s, Event event) {
  Reply reply;
  auto& input = s.input_area;
  auto& typed = input.composer();
  std::visit(
      Overloaded{
          [&](ev::QueuePaused& e) { input.set_queue_paused(e.paused); },
          [&](ev::InputQueued& e) {
            if (e.first) input.queue().push_front(std::move(e.item));
            else input.queue().push_back(std::move(e.item));
          },
          [&](ev::QueueFrontTaken&) { reply.queued = input.queue().pop_front(); },
          [&](ev::InputTakenBack&) {
            auto back = input.queue().take_last_input();
            if (!back) return;
            typed.restore_submit(*back);
            reply.taken = true;
          },
          [&](ev::ComposerCleared& e) {
            typed.clear();
            if (e.popups_follow) input.popups().sync(typed, input.skill_list());
          },
          [&](ev::Pasted& e) {
            composer::helpers::paste_into_composer(typed, e.text);
            follow_composer(s);
            input.popups().close_all();
          },
          [&](ev::ComposerKey& e) {
            reply.action = typed.handle_key(e.key);
            follow_composer(s);
            input.popups().sync(typed, input.skill_list());
          },
          [&](ev::PopupKey& e) { reply.popup = input.popups().key(typed, e.key, input.skill_list()); },
          [&](ev::SlashPopupEsc& e) {
            if (input.popups().slash_popup_key(typed, e.key, input.skill_list()).kind ==
                composer::popups::KeyResult::Kind::NotMine)
              input.popups().close_all();
          },
          [&](ev::SlashPopupClosed&) { input.close_slash_popup(); },
          [&](ev::PopupsClosed&) { input.popups().close_all(); },
          [&](ev::PopupsFollowComposer&) { input.popups().sync(typed, input.skill_list()); },
          [&](ev::EarlierMessageAdded& e) { s.conversation.add_earlier_message(std::move(e.message)); },
          [&](ev::SuggestionDropped&) { typed.take_suggestion(); },
          [&](ev::SuggestionTick&) { input.tick_suggestion(input.prompt_suggestions()); },
          [&](ev::ViewRestoredTaken&) { reply.taken = s.screen.take_view_restored(); },
          [&](ev::Resized& e) { s.screen.resized(e.events); },
          [&](ev::McpDialogRefreshed& e) {
            if (auto* mcp = s.overlays.dialog_as<dovek_tui::mcp_dialog::McpDialogState>())
              mcp->refresh(std::move(e.snapshot));
          },
          [&](ev::SignInTaken&) { reply.sign_in = s.background.take_sign_in(); },
          [&](ev::SideRequestTaken&) { reply.side = s.switching.take_side_request(); },
          [&](ev::LeaveRequestTaken&) { reply.leave = s.switching.take_leave_request(); },
          [&](ev::HintFollowsComposer&) { follow_composer(s); },
          [&](ev::HintShown& e) { reply.generation = s.hints.show(e.value); },
          [&](ev::EscapeDisarmed&) { s.hints.disarm_escape(); },
          [&](ev::VoiceKey& e) { reply.taken = s.voice.key(e.key); },
          [&](ev::VoiceAnswered& e) {
            if (auto* answer = s.voice.answer()) answer->answered = e.answered;
          },
          [&](ev::FocusChanged& e) { s.screen.set_focused(e.focused); },
          [&](ev::CommitsHeld&) { s.conversation.hold_commits(); },
          [&](ev::CommitsReleased&) { reply.taken = s.conversation.stop_holding(); },
          [&](ev::TailTextFlushed&) { reply.units = s.conversation.tail().flush_assistant_text(); },
          [&](ev::TailFinished&) { reply.units = s.conversation.tail().finish(); },
          [&](ev::EarlyWholeResultsCleared&) { s.conversation.clear_early_whole_results(); },
          [&](ev::EditAnchorDropped& e) {
            auto& conversation = s.conversation;
            if (e.forget_message && conversation.edit_anchor() &&
                *conversation.edit_anchor() < conversation.earlier_messages().size())
              conversation.forget_earlier_message(*conversation.edit_anchor());
            conversation.set_edit_anchor(std::nullopt);
          },
          [&](ev::DialogOpened& e) { s.overlays.open_dialog(std::move(e.dialog)); },
          [&](ev::DialogClosed&) { s.overlays.close_dialog(); },
          [&](ev::ThemePickerOpened&) { dialogs::dialog_openers::syntax_theme_picker(s.overlays); },
          [&](ev::StatusLinePickerOpened&) { dialogs::dialog_openers::status_line_picker(s.overlays, s.status); },
          [&](ev::PlanDecisionOffered& e) { s.overlays.open_plan_decision(std::move(e.plan)); },
          [&](ev::GitRefreshed&) { s.status.refresh_git(/*force=*/true); },
          [&](ev::SignInDeferred& e) { s.background.defer_sign_in(std::move(e.success)); },
          [&](ev::LeaveRequested&) { s.switching.request_leave(side::LeaveRequest{}); },
          [&](ev::LeftTurnRan& e) { s.switching.set_left_turn_ran(e.ran); },
          [&](ev::SteeringGivenBack& e) { give_back_steering(s, e); },
          [&](change::AccountSession&) { session_changed(s, event); },
          [&](change::ProviderSession&) { session_changed(s, event); },
          [&](change::ClearedSession&) { session_changed(s, event); },
      },
      event);
  return reply;
}

}  // namespace dovek_chat::app::ui
