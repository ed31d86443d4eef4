/*
 * Turns each event sent to the interface into changes of `InterfaceState` and a `Reply` that
 * carries back what the sender asked for. `apply` tries the dialog events first, then the events
 * that touch a single part, and visits the rest with `Applying`, which has one handler per kind.
 * The first two steps answer true for a kind of theirs even when there was nothing to change,
 * which ends the work there. `PartSender::send` runs the second step alone, on the parts it holds.
 * Handlers move the contents out of the event, so an event is applied once.
 */
#include "dovek-chat/app/ui/events.h"

#include <utility>

#include "dovek-chat/app/built_once.h"
#include "dovek-chat/app/composer/paste.h"
#include "dovek-chat/app/dialogs/dialog_keys.h"
#include "dovek-chat/app/dialogs/dialog_openers.h"
#include "dovek-chat/app/ui/interface_state.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/status/snapshot.h"

namespace dovek_chat::app::ui {

namespace {

// Tells the hints whether the composer is empty now. Pasting and moving drafts call it themselves;
// a composer key does not, and `HintFollowsComposer` asks for it alone.
void follow_composer(InterfaceState& s) { s.hints.follow_composer(s.input_area.composer().buffer().empty()); }

// Steering is taken out of the live turn before anything else, so it is gone in every case. With
// `drop` nothing more happens: the input is lost and its recorded message stays among the earlier
// ones.
void give_back_steering(InterfaceState& s, const ev::SteeringGivenBack& e) {
  auto taken = s.live.take_steering();
  if (!taken || e.drop) return;
  auto& input = *taken;
  auto& conversation = s.conversation;
  // The index was noted when the message was recorded, and the list may have been cleared or cut
  // since. With 3 messages left, an index of 3 or more is skipped.
  if (input.recorded_message && *input.recorded_message < conversation.earlier_messages().size())
    conversation.forget_earlier_message(*input.recorded_message);
  // Goes back into the composer only when that is empty, so a draft being typed is never
  // overwritten; otherwise the input falls through to the queue.
  if (input.restore_into_composer && s.input_area.composer().buffer().empty()) {
    s.input_area.composer().restore_submit(input.submission);
    return;
  }
  s.input_area.queue().push_back(composer::queue::queued::Prompt{std::move(input.submission)});
  // An input that was already recorded, or a pause asked for by the event or the input, stops the
  // queue from going on by itself. Without one of these the pause stays as it was; it is never
  // lifted here.
  if (input.recorded_message || e.pause || input.pause_queue) s.input_area.set_queue_paused(true);
}

// The screen gets the value read back from the status, not `on`, so both show the same even if the
// status settles on something else.
void show_plan_mode(InterfaceState& s, bool on) {
  s.status.set_plan_mode(on);
  s.screen.show_plan_mode(s.status.plan_mode());
}

// Brings the composer, the banner, the status and the screen in line with settings heard from the
// session. A pending suggestion is dropped whichever setting changed, and a missing banner is
// skipped.
void heard_settings(InterfaceState& s, const dovek_tui::display::settings::SessionSettings& heard) {
  s.input_area.composer().take_suggestion();
  if (auto* banner = s.screen.banner()) {
    banner->set_warning_row_enabled("Approvals", "UNATTENDED \u00b7 browser and computer", heard.unattended);
    // Only a banner that already has a model row gets a new one. An effort of -1 stands for
    // settings that name none.
    if (banner->model)
      *banner->model = {heard.display_model(), dovek_tui::status::format_effort(
                                                   heard.effort ? dovek_protocol::v1::number(*heard.effort) : -1)};
  }
  // The settings are stored before the plan mode is shown, because `show_plan_mode` reads the mode
  // back from the status.
  s.status.set_settings(heard);
  show_plan_mode(s, heard.mode == dovek_protocol::v1::SessionMode::Plan);
  // The mark waits on the screen until a `ViewRestoredTaken` event collects it.
  s.screen.mark_view_restored();
}

// Another session took the shown one's place: what belonged to the old one goes.
void session_changed(InterfaceState& s, const Event& what) {
  // With another account, input waiting for the old session goes too: the queue is replaced by a
  // fresh one and the running steering is taken and thrown away, not given back to the queue. This
  // branch returns before the counters and pager replacements are touched.
  if (std::holds_alternative<change::AccountSession>(what)) {
    s.input_area.queue() = composer::queue::QueueController{};
    (void)s.live.take_steering();
    s.conversation.clear_earlier_messages();
    s.conversation.set_edit_anchor(std::nullopt);
    s.status.agents().clear();
    s.switching.set_side_exists(false);
    return;
  }
  // For a new provider or a cleared session the queue and the steering stay, and the counters
  // start again.
  s.switching.set_side_exists(false);
  s.status.reset_counters();
  s.conversation.clear_earlier_messages();
  // A cleared session stops here and keeps its edit anchor and pager replacements; only a provider
  // change goes on to drop both.
  if (std::holds_alternative<change::ClearedSession>(what)) return;
  s.conversation.set_edit_anchor(std::nullopt);
  s.conversation.pager_replacements().clear();
}

// The open dialog takes the key; the status-line picker reads the git counts again with each,
// at once when it closes.
void dialog_key(InterfaceState& s, const ev::Key& key, Reply& reply) {
  namespace keys = dialogs::dialog_keys;
  // Without an open dialog `reply.taken` stays false, which tells the sender that the key is still
  // free.
  auto* slot = s.overlays.dialog();
  if (!slot) return;
  reply.taken = true;
  // Asked before the key is handled, while the slot still holds the dialog the key was meant for.
  const bool status_line = std::holds_alternative<dialogs::status_line_picker::StatusLinePicker>(*slot);
  auto answer = keys::key(*slot, s.conversation.earlier_messages(), key);
  if (status_line) s.status.refresh_git(std::holds_alternative<keys::Close>(answer));
  if (std::holds_alternative<keys::Close>(answer)) {
    s.overlays.close_dialog();
    return;
  }
  // Neither a close nor an action means that the dialog dealt with the key itself: it stays open
  // and the key counts as taken.
  auto* action = std::get_if<dialogs::DialogAction>(&answer);
  if (!action) return;
  // The action lives in `answer`, not in the dialog, so it outlives the close. It is asked whether
  // the dialog stays before it is moved into the reply.
  if (!action->keeps_dialog_open()) s.overlays.close_dialog();
  reply.dialog = std::move(*action);
}

// Hands the change on to the watch. Only `NextTaken` puts something in the reply; a `Suspended`
// event without `left` changes nothing.
void change_watch(watched::Watch& watch, ev::WatchChanged& e, Reply& reply) {
  using Kind = ev::WatchChanged::Kind;
  switch (e.kind) {
    case Kind::Followed:
      watch.follow(std::move(e.text));
      return;
    case Kind::PromptSet:
      watch.set_prompt(std::move(e.text));
      return;
    case Kind::Stopped:
      watch.stop_following();
      return;
    case Kind::Suspended:
      if (e.left) watch.suspend(std::move(*e.left));
      return;
    case Kind::NextTaken:
      reply.watched = watch.take_next();
      return;
  }
}

// Sends the key to the overlay the event names. What `reply.taken` means depends on the target, so
// a sender has to read it with the target in mind.
void overlay_key(InterfaceState& s, const ev::OverlayKey& e, Reply& reply) {
  using Target = ev::OverlayKey::Target;
  switch (e.target) {
    case Target::Approval:
      reply.taken = s.live.approval_key(e.key);
      // Once the approval takes a key, input waiting in the queue is held back. An empty queue is
      // not paused, so input queued later is not held up by this key.
      if (reply.taken && !s.input_area.queue().empty()) s.input_area.set_queue_paused(true);
      return;
    case Target::Question:
      // True only when the key interrupted the question, not for a key the question merely used,
      // such as one that edits or moves within it.
      reply.taken = s.live.question_key(e.key) == turn::LiveTurn::QuestionKey::Interrupted;
      return;
    case Target::PlanOffer:
      // The plan offer changes the overlays and the input area directly; the reply stays empty.
      dialogs::dialog_keys::plan_offer_key(s.overlays, s.input_area, e.key);
      return;
    case Target::Dialog:
      dialog_key(s, e.key, reply);
      return;
  }
}

// What the dialog events do to the overlays; false for the others.
bool apply_to_overlays(dialogs::Overlays& overlays, Event& event) {
  // Returns true for its four kinds even when no matching dialog is open, so `apply` never brings
  // them to the visit.
  if (auto* e = std::get_if<ev::DialogOpened>(&event)) {
    overlays.open_dialog(std::move(e->dialog));
  } else if (std::holds_alternative<ev::DialogClosed>(event)) {
    overlays.close_dialog();
  } else if (auto* e = std::get_if<ev::RenameFailed>(&event)) {
    // The rename dialog stays open and shows the error. If it was closed in the meantime, the
    // error is dropped.
    if (auto* dialog = overlays.dialog_as<dialogs::rename_dialog::RenameDialog>()) dialog->error = std::move(e->error);
  } else if (std::holds_alternative<ev::Renamed>(event)) {
    // The answer to a rename can come after the user moved on, so only a rename dialog is closed
    // and any other one stays.
    if (overlays.dialog_as<dialogs::rename_dialog::RenameDialog>()) overlays.close_dialog();
  } else {
    return false;
  }
  return true;
}

// What the events that change one part alone do to it; false for the others.
bool apply_to_parts(const PartSender::Held& p, Event& event, Reply& reply) {
  // Kind by kind: a visit would compile the whole variant's table a second time.
  if (auto* e = std::get_if<ev::VoiceCallStarted>(&event)) {
    // Each part may be null, because a `PartSender` can hold fewer than all of them. The event
    // then counts as handled and does nothing.
    if (p.voice) p.voice->start(std::move(e->call));
  } else if (std::holds_alternative<ev::VoiceCallStopped>(event)) {
    // The call is taken out of the voice part first and stopped afterwards, so the part no longer
    // holds it while it stops. Without a call there is nothing to stop.
    if (auto call = p.voice ? p.voice->take() : std::nullopt) call->call.stop();
  } else if (std::holds_alternative<ev::VoiceMuteToggled>(event)) {
    if (p.voice) p.voice->toggle_mute();
  } else if (std::holds_alternative<ev::VoiceAnswerAwaited>(event)) {
    if (p.voice) p.voice->await_answer();
  } else if (std::holds_alternative<ev::VoiceAnswerTaken>(event)) {
    if (p.voice) reply.answer = p.voice->take_answer();
  } else if (auto* e = std::get_if<ev::IndicatorStarted>(&event)) {
    // Returns true, not false: the kind belongs here even when the live turn is not held.
    if (!p.live) return true;
    auto& indicator = p.live->working_indicator();
    indicator.start(std::move(e->executor), std::move(e->events));
    // Compared after the start, against the label the indicator has by then, and set only when it
    // differs. The details are replaced every time.
    if (indicator.label() != e->label) indicator.set_label(std::move(e->label));
    indicator.set_details(std::move(e->details));
  } else if (auto* e = std::get_if<ev::IndicatorDetails>(&event)) {
    if (p.live) p.live->working_indicator().set_details(std::move(e->details));
  } else if (std::holds_alternative<ev::IndicatorFinished>(event)) {
    if (p.live) p.live->working_indicator().finish();
  } else if (auto* e = std::get_if<change::IndicatorClockPaused>(&event)) {
    if (!p.live) return true;
    if (e->paused) p.live->working_indicator().pause();
    else p.live->working_indicator().resume();
  } else if (auto* e = std::get_if<ev::GitRefreshed>(&event)) {
    if (p.status) p.status->refresh_git(e->force);
  } else {
    // Nothing has been moved out of the event on this path, so `apply` can still visit it whole.
    return false;
  }
  return true;
}

// What one event changes, kind by kind: one specialisation each, found by its type, and a kind
// without one does not compile. A visit over one overload set of every kind would resolve the whole
// set for each kind, which costs the square of the kinds to compile.
struct Applying {
  // References only: an `Applying` lives for a single visit inside `apply`, and the state, the
  // reply and the event must outlive it.
  InterfaceState& s;
  Reply& reply;
  // `input` and `typed` are shortcuts into `s`, so a change through them is a change of the state.
  composer::InputArea& input;
  dovek_tui::composer::Composer& typed;
  // The whole event, for handlers that pass it on instead of their own alternative. It is the same
  // object the handler's `e` refers to, so moving from `e` empties this as well.
  const Event& event;

  // Each specialisation has to be declared above `apply`, whose visit would otherwise pick this
  // deleted template first.
  template <class T>
  void on(T& e) = delete;
};

template <>
void Applying::on(ev::QueuePaused& e) {
  input.set_queue_paused(e.paused);
}
// An item put in front is the next one `QueueFrontTaken` hands out; the others wait behind what is
// queued already.
template <>
void Applying::on(ev::InputQueued& e) {
  if (e.first) input.queue().push_front(std::move(e.item));
  else input.queue().push_back(std::move(e.item));
}
template <>
void Applying::on(ev::QueueFrontTaken&) {
  reply.queued = input.queue().pop_front();
}
// With nothing to take back the composer is left alone and `reply.taken` stays false, so the
// sender can tell the two cases apart.
template <>
void Applying::on(ev::InputTakenBack& e) {
  auto back = input.queue().take_last_input(e.prompts_only);
  if (!back) return;
  typed.restore_submit(*back);
  reply.taken = true;
}
template <>
void Applying::on(ev::ComposerCleared& e) {
  if (e.remember) (void)typed.clear_and_remember();
  else typed.clear();
  // The popups are matched to the emptied composer only on request; a sender that leaves this out
  // can send `PopupsFollowComposer` later.
  if (e.popups_follow) input.popups().sync(typed, input.skill_list());
}
template <>
void Applying::on(ev::ShellLineAbandoned&) {
  // The input history gets the line only if the composer had something to remember.
  if (auto abandoned = typed.clear_and_remember()) input.record_input_history(*abandoned);
}
template <>
void Applying::on(ev::InputDiscarded&) {
  reply.taken = typed.discard_input();
}
template <>
void Applying::on(ev::PastedIntoDialog& e) {
  // Pasted text goes into the model picker's query or the rename title. With any other dialog, or
  // none, it is ignored.
  if (auto* picker = s.overlays.dialog_as<dovek_tui::model_picker::ModelPicker>()) {
    picker->append_query(e.text);
  } else if (auto* rename = s.overlays.dialog_as<dialogs::rename_dialog::RenameDialog>()) {
    composer::helpers::paste_into_title(rename->composer, e.text);
    // The error was about the old title, which the paste has just changed.
    rename->error.reset();
  }
}
template <>
void Applying::on(ev::SuggestionAccepted&) {
  // A suggestion still waiting for its text stays pending; only one with text is accepted.
  const auto& pending = typed.pending_suggestion();
  if (!pending || !pending->text) return;
  // Copied first, because `pending` refers into the composer and taking the suggestion may end
  // what it refers to.
  std::string text = *pending->text;
  typed.take_suggestion();
  // The snapshot comes before the insertion, so an undo brings back the draft as it was without
  // the suggestion.
  typed.push_undo_snapshot(dovek_tui::composer::EditKind::None);
  typed.insert_at_cursor(text);
}
template <>
void Applying::on(ev::EscapeArmed& e) {
  s.hints.arm_escape(e.arm);
}
template <>
void Applying::on(ev::SideRequested& e) {
  s.switching.request_side(std::move(e.request));
}
template <>
void Applying::on(ev::Pasted& e) {
  composer::helpers::paste_into_composer(typed, e.text);
  follow_composer(s);
  input.popups().close_all();
}
template <>
void Applying::on(ev::ComposerKey& e) {
  reply.action = typed.handle_key(e.key);
}
template <>
void Applying::on(ev::PopupKey& e) {
  reply.popup = input.popups().key(typed, e.key, input.skill_list());
}
// The slash popup gets the key first. Only when it reports the key as not its own are all popups
// closed; the reply stays empty in both cases.
template <>
void Applying::on(ev::SlashPopupEsc& e) {
  if (input.popups().slash_popup_key(typed, e.key, input.skill_list()).kind ==
      composer::popups::KeyResult::Kind::NotMine)
    input.popups().close_all();
}
template <>
void Applying::on(ev::SlashPopupKey& e) {
  reply.popup = input.popups().slash_popup_key(typed, e.key, input.skill_list());
}
template <>
void Applying::on(ev::MentionPopupKey& e) {
  reply.popup = input.popups().mention_popup_key(typed, e.key);
}
template <>
void Applying::on(ev::MentionSearchSet& e) {
  input.set_mention_search(std::move(e.start));
}
template <>
void Applying::on(ev::DraftRestored& e) {
  input.restore_draft(std::move(e.draft));
  follow_composer(s);
}
// The hints are told afterwards, since taking the draft can change whether the composer is empty.
template <>
void Applying::on(ev::DraftTaken&) {
  reply.draft = input.take_draft();
  follow_composer(s);
}
template <>
void Applying::on(ev::SessionSettingsHeard& e) {
  heard_settings(s, e.settings);
}
// Without a banner the sources are dropped and `reply.taken` stays false.
template <>
void Applying::on(ev::BannerContextFound& e) {
  if (auto* banner = s.screen.banner()) reply.taken = banner->set_context(std::move(e.sources));
}
template <>
void Applying::on(ev::StatusLineStarted& e) {
  s.status.set_status_line(std::move(e.host));
}
template <>
void Applying::on(ev::ReflowCancelled&) {
  s.screen.cancel_reflow();
}
template <>
void Applying::on(ev::ApprovalAsked& e) {
  s.live.install_approval_overlay(e.request, e.width);
}
template <>
void Applying::on(ev::UserInputAsked& e) {
  s.live.install_request_user_input(e.request, e.width);
}
template <>
void Applying::on(ev::PromptsFitted& e) {
  s.live.fit_prompts(e.width);
}
// Closes both kinds of prompt without answering the approval here; `PromptsDeclined` is the event
// that answers it.
template <>
void Applying::on(ev::PromptsWithdrawn&) {
  s.live.close_approval();
  s.live.close_request_user_input();
}
template <>
void Applying::on(ev::AgentChanged& e) {
  reply.notice = s.status.agents().update(e.agent);
}
template <>
void Applying::on(ev::AgentsPending& e) {
  s.status.agents().counter = e.pending;
}
template <>
void Applying::on(ev::AgentsCleared&) {
  s.status.agents().clear();
}
// Hands the steering input to the sender, who then owns it. `SteeringGivenBack` instead puts it
// into the composer or the queue.
template <>
void Applying::on(ev::SteeringTaken&) {
  reply.steering = s.live.take_steering();
}
// `e.event` is followed without a check, so the sender must set it and keep what it points to
// alive until `apply` returns. The live turn gets the status, conversation and voice parts along,
// as one model event can concern several of them.
template <>
void Applying::on(ev::ModelEventRouted& e) {
  reply.route = s.live.route_model_event(*e.event, s.status, s.conversation, s.voice);
}
template <>
void Applying::on(ev::StreamingTick&) {
  s.live.on_streaming_tick();
}
template <>
void Applying::on(ev::VoiceStripUpdated& e) {
  // An update can arrive when no call is held any more; it is then dropped.
  auto* call = s.voice.call();
  if (!call) return;
  call->strip.apply(e.update);
  // A request to interrupt lasts as long as the strip speaks. The first update that leaves it
  // silent clears the request, so it does not carry over to the next speech.
  if (!call->strip.speaking) call->interrupt_requested = false;
}
template <>
void Applying::on(ev::ViewRestored&) {
  s.screen.mark_view_restored();
}
template <>
void Applying::on(ev::SlashPopupClosed&) {
  input.close_slash_popup();
}
template <>
void Applying::on(ev::PopupsClosed&) {
  input.popups().close_all();
}
template <>
void Applying::on(ev::PopupsFollowComposer&) {
  input.popups().sync(typed, input.skill_list());
}
template <>
void Applying::on(ev::EarlierMessageAdded& e) {
  s.conversation.add_earlier_message(std::move(e.message));
}
template <>
void Applying::on(ev::EarlierMessagesForgotten& e) {
  s.conversation.clear_earlier_messages();
  if (e.with_pager_replacements) s.conversation.set_pager_replacements(dovek_tui::transcript::PagerReplacementStore{});
}
template <>
void Applying::on(ev::AltScreen& e) {
  s.conversation.set_alt_screen_mode(e.on);
}
template <>
void Applying::on(ev::PlanModeShown& e) {
  show_plan_mode(s, e.on);
}
template <>
void Applying::on(ev::SuggestionDropped&) {
  typed.take_suggestion();
}
template <>
void Applying::on(ev::SuggestionTick&) {
  // The input area is handed its own suggestion source for the tick.
  input.tick_suggestion(input.prompt_suggestions());
}
// Collects the mark that `ViewRestored` and newly heard settings leave on the screen.
template <>
void Applying::on(ev::ViewRestoredTaken&) {
  reply.taken = s.screen.take_view_restored();
}
template <>
void Applying::on(ev::Resized& e) {
  s.screen.resized(e.events);
}
template <>
void Applying::on(ev::McpDialogRefreshed& e) {
  if (auto* mcp = s.overlays.dialog_as<dovek_tui::mcp_dialog::McpDialogState>()) mcp->refresh(std::move(e.snapshot));
}
// Collects what `SignInDeferred` left with the background part. The side and leave requests below
// work in the same way: one event stores, another takes.
template <>
void Applying::on(ev::SignInTaken&) {
  reply.sign_in = s.background.take_sign_in();
}
template <>
void Applying::on(ev::SideRequestTaken&) {
  reply.side = s.switching.take_side_request();
}
template <>
void Applying::on(ev::LeaveRequestTaken&) {
  reply.leave = s.switching.take_leave_request();
}
template <>
void Applying::on(ev::HintFollowsComposer&) {
  follow_composer(s);
}
template <>
void Applying::on(ev::HintShown& e) {
  // The generation goes back to the sender so that a later `HintExpired` can name the hint it was
  // meant for, and not one shown since.
  reply.generation = s.hints.show(e.value);
}
template <>
void Applying::on(ev::EscapeDisarmed&) {
  s.hints.disarm_escape();
}
template <>
void Applying::on(ev::VoiceKey& e) {
  reply.taken = s.voice.key(e.key);
}
template <>
void Applying::on(ev::VoiceAnswered& e) {
  if (auto* answer = s.voice.answer()) answer->answered = e.answered;
}
template <>
void Applying::on(ev::FocusChanged& e) {
  s.screen.set_focused(e.focused);
}
template <>
void Applying::on(ev::CommitsHeld&) {
  s.conversation.hold_commits();
}
// Holding ends before the held output is taken, and that output goes back in `reply.write`.
// `reply.taken` carries what `stop_holding` answered.
template <>
void Applying::on(ev::CommitsReleased&) {
  reply.taken = s.conversation.stop_holding();
  reply.write = s.conversation.take_held();
}
template <>
void Applying::on(ev::TailTextFlushed&) {
  reply.units = s.conversation.tail().flush_assistant_text();
}
template <>
void Applying::on(ev::TailFinished&) {
  reply.units = s.conversation.tail().finish();
}
template <>
void Applying::on(ev::EarlyWholeResultsCleared&) {
  s.conversation.clear_early_whole_results();
}
template <>
void Applying::on(ev::EditAnchorDropped& e) {
  auto& conversation = s.conversation;
  // The anchor is an index that can outlive the messages, as after a cleared session, so it is
  // compared with the size first. The message is forgotten before the anchor is reset, because the
  // anchor says which one it is.
  if (e.forget_message && conversation.edit_anchor() &&
      *conversation.edit_anchor() < conversation.earlier_messages().size())
    conversation.forget_earlier_message(*conversation.edit_anchor());
  conversation.set_edit_anchor(std::nullopt);
}
template <>
void Applying::on(ev::ConversationCutBack& e) {
  s.conversation.start_over(std::move(e.replacements), std::move(e.anchors));
  // A reflow still to come belonged to the transcript that was just replaced.
  s.screen.cancel_reflow();
}
template <>
void Applying::on(ev::ComposerTextSet& e) {
  typed.set_buffer(std::move(e.text));
}
// Unlike `ComposerTextSet`, this replacement goes through the composer's undo, so the user can get
// the former text back.
template <>
void Applying::on(ev::ComposerTextEdited& e) {
  typed.replace_buffer_undoable(std::move(e.text));
}
template <>
void Applying::on(ev::StatusLineSaved& e) {
  s.status.status_line_saved(std::move(e.config));
}
template <>
void Applying::on(ev::SkillsPickerOpened& e) {
  dialogs::dialog_openers::skills_picker(s.overlays, input, std::move(e.catalogue));
}
template <>
void Applying::on(ev::ThemePickerOpened&) {
  dialogs::dialog_openers::syntax_theme_picker(s.overlays);
}
template <>
void Applying::on(ev::StatusLinePickerOpened&) {
  dialogs::dialog_openers::status_line_picker(s.overlays, s.status);
}
template <>
void Applying::on(ev::PlanDecisionOffered& e) {
  s.overlays.open_plan_decision(std::move(e.plan));
}
template <>
void Applying::on(ev::ProjectFound& e) {
  s.status.set_project(std::move(e.project));
}
template <>
void Applying::on(ev::BackgroundUpdated& e) {
  s.background.update(e.key, e.label);
}
template <>
void Applying::on(ev::VoiceCallEnded&) {
  s.voice.end();
}
template <>
void Applying::on(ev::SignInDeferred& e) {
  s.background.defer_sign_in(std::move(e.success));
}
template <>
void Applying::on(ev::LeaveRequested& e) {
  s.switching.request_leave(std::move(e.request));
}
template <>
void Applying::on(ev::LeftTurnRan& e) {
  s.switching.set_left_turn_ran(e.ran);
}
template <>
void Applying::on(ev::SteeringGivenBack& e) {
  give_back_steering(s, e);
}
template <>
void Applying::on(event::HintExpired& e) {
  s.hints.expire(e.generation);
}
template <>
void Applying::on(ev::TurnBegun& e) {
  s.live.begin(std::move(e.executor), std::move(e.events));
  // The credit follows `begin`, which sets the turn up first, and adds the time the turn ran
  // before it was left and taken up again.
  s.live.working_indicator().credit(e.ran_before);
}
template <>
void Applying::on(ev::SteeringStarted& e) {
  s.live.start_steering(std::move(e.input));
}
template <>
void Applying::on(ev::SteeringInterrupted& e) {
  s.live.interrupt_steering(e.restore_into_composer);
}
template <>
void Applying::on(ev::BackgroundShellsCounted& e) {
  s.live.set_background_shells(e.count);
}
template <>
void Applying::on(ev::WithdrawnPromptsClosed&) {
  s.live.close_withdrawn_prompts();
}
// A turn that stopped without being finished only loses its running flag; its indicator and the
// tools waiting stay as they are.
template <>
void Applying::on(ev::TurnStopped& e) {
  if (e.finished) s.live.working_indicator().finish();
  s.live.set_turn_running(false);
  if (e.finished) s.live.clear_tools_waiting();
}
template <>
void Applying::on(ev::ReasoningReset&) {
  s.live.reset_reasoning();
}
template <>
void Applying::on(ev::PromptsDeclined&) {
  // The approval is taken out of the live turn and then answered, so whoever asked gets a refusal.
  // The request for user input is just closed.
  if (auto prompt = s.live.take_approval()) prompt->answer(dovek_tui::approval::overlay::PromptChoice::Decline);
  s.live.close_request_user_input();
}
template <>
void Applying::on(ev::ProposedPlanTaken&) {
  reply.plan = s.live.take_proposed_plan();
}
template <>
void Applying::on(ev::SuggestionAwaited& e) {
  typed.set_pending_suggestion(std::move(e.pending));
}
template <>
void Applying::on(ev::StageHintShown& e) {
  s.hints.set_stage_deadline(e.deadline);
}
template <>
void Applying::on(ev::Compacted& e) {
  auto& conversation = s.conversation;
  const auto& anchor = conversation.edit_anchor();
  // An automatic compaction keeps the message the anchor points to, and that one alone. With 5
  // messages and an anchor of 3, message 3 becomes the whole list and the anchor becomes 0. In any
  // other case, an index past the end included, both are cleared.
  if (e.automatic && anchor && *anchor < conversation.earlier_messages().size()) {
    // Copied out before the list it sits in is replaced.
    auto keep = conversation.earlier_messages()[*anchor];
    conversation.set_earlier_messages({std::move(keep)});
    conversation.set_edit_anchor(0);
  } else {
    conversation.clear_earlier_messages();
    conversation.set_edit_anchor(std::nullopt);
  }
}
template <>
void Applying::on(event::TranscriptRepaint& e) {
  reply.taken = s.screen.take_repaint(e);
}
template <>
void Applying::on(event::PromptSuggestion& e) {
  // A negative id is ignored; the cast would turn -1 into 18446744073709551615, a number that
  // looks like a real request.
  if (e.request_id >= 0)
    typed.apply_suggestion(e.session_id, e.turn_id, static_cast<uint64_t>(e.request_id), std::move(e.suggestion));
}
template <>
void Applying::on(event::WholeToolResult& e) {
  s.conversation.whole_tool_result(e.call_id, e.text);
}
template <>
void Applying::on(event::MentionEntries& e) {
  input.popups().mention_entries(std::move(e.entries));
}
template <>
void Applying::on(ev::OverlayKey& e) {
  overlay_key(s, e, reply);
}
template <>
void Applying::on(ev::WithdrawnApprovalClosed&) {
  s.live.close_withdrawn_approval();
}
template <>
void Applying::on(ev::WatchRouted& e) {
  reply.routed = watched::route(s.watch, std::move(e.event));
}
// Committing yields what has to be written; the sender gets it in the reply and does the writing.
template <>
void Applying::on(ev::Committed& e) {
  reply.write = s.conversation.commit(std::move(e.unit));
}
template <>
void Applying::on(ev::TranscriptCleared&) {
  s.conversation.clear_transcript();
  s.screen.cancel_reflow();
}
// The three session kinds pass the whole event on, since `session_changed` decides by the kind it
// holds.
template <>
void Applying::on(change::AccountSession&) {
  session_changed(s, event);
}
template <>
void Applying::on(change::ProviderSession&) {
  session_changed(s, event);
}
template <>
void Applying::on(change::ClearedSession&) {
  session_changed(s, event);
}
template <>
void Applying::on(change::SignedOut&) {
  s.background.forget_items();
}
// Applied to the overlays before the visit.
template <>
void Applying::on(ev::DialogOpened&) {}
// These bodies never run through `apply`, but the visit needs a handler for every kind, and
// without one the deleted template would be chosen.
template <>
void Applying::on(ev::DialogClosed&) {}
template <>
void Applying::on(ev::RenameFailed&) {}
template <>
void Applying::on(ev::Renamed&) {}
// `reply.taken` is the result of `dialogs::apply`, which `OverlayChanges::change` returns to its
// caller.
template <>
void Applying::on(dialogs::OverlayChange& c) {
  reply.taken = dialogs::apply(s.overlays, std::move(c));
}
// Applied to their parts before the visit.
template <>
void Applying::on(ev::VoiceCallStarted&) {}
template <>
void Applying::on(ev::VoiceCallStopped&) {}
template <>
void Applying::on(ev::VoiceMuteToggled&) {}
template <>
void Applying::on(ev::VoiceAnswerAwaited&) {}
template <>
void Applying::on(ev::VoiceAnswerTaken&) {}
template <>
void Applying::on(ev::IndicatorStarted&) {}
template <>
void Applying::on(ev::IndicatorDetails&) {}
template <>
void Applying::on(ev::IndicatorFinished&) {}
template <>
void Applying::on(change::IndicatorClockPaused&) {}
template <>
void Applying::on(ev::GitRefreshed&) {}
template <>
void Applying::on(ev::WatchChanged& e) {
  change_watch(s.watch, e, reply);
}

}  // namespace

// Built and moved by emplacing the kind (built_once.h).
template <class T>
requires dialogs::IsAlternativeOf<T, EventVariant>::value Event::Event(T e) { emplace<T>(std::move(e)); }
// The move goes through `built_once` rather than the variant's own move constructor, on a base
// that was default-constructed first. An exception thrown on the way would end the program, as
// this is `noexcept`.
Event::Event(Event&& other) noexcept { built_once::move<EventVariant>(*this, other); }
Event& Event::operator=(Event&& other) noexcept {
  // An event assigned to itself is left alone; otherwise it would be rebuilt from its own moved
  // contents.
  if (this != &other) built_once::move<EventVariant>(*this, other);
  return *this;
}
// Defaulted here and not in the class, so the destruction of the whole variant is compiled in this
// file and not wherever an event is sent.
Event::~Event() = default;
// One line per kind: a kind without one is a link error where it is sent.
template Event::Event(ev::QueuePaused);
template Event::Event(ev::InputQueued);
template Event::Event(ev::QueueFrontTaken);
template Event::Event(ev::InputTakenBack);
template Event::Event(ev::ComposerCleared);
template Event::Event(ev::ShellLineAbandoned);
template Event::Event(ev::InputDiscarded);
template Event::Event(ev::PastedIntoDialog);
template Event::Event(ev::SuggestionAccepted);
template Event::Event(ev::EscapeArmed);
template Event::Event(ev::SideRequested);
template Event::Event(ev::Pasted);
template Event::Event(ev::ComposerKey);
template Event::Event(ev::PopupKey);
template Event::Event(ev::SlashPopupEsc);
template Event::Event(ev::SlashPopupClosed);
template Event::Event(ev::PopupsClosed);
template Event::Event(ev::PopupsFollowComposer);
template Event::Event(ev::EarlierMessageAdded);
template Event::Event(ev::EarlierMessagesForgotten);
template Event::Event(ev::AltScreen);
template Event::Event(ev::PlanModeShown);
template Event::Event(ev::SuggestionDropped);
template Event::Event(ev::SuggestionTick);
template Event::Event(ev::ViewRestoredTaken);
template Event::Event(ev::Resized);
template Event::Event(ev::McpDialogRefreshed);
template Event::Event(ev::SignInTaken);
template Event::Event(ev::SideRequestTaken);
template Event::Event(ev::LeaveRequestTaken);
template Event::Event(ev::HintFollowsComposer);
template Event::Event(ev::HintShown);
template Event::Event(ev::EscapeDisarmed);
template Event::Event(ev::VoiceKey);
template Event::Event(ev::VoiceAnswered);
template Event::Event(ev::FocusChanged);
template Event::Event(ev::CommitsHeld);
template Event::Event(ev::CommitsReleased);
template Event::Event(ev::TailTextFlushed);
template Event::Event(ev::TailFinished);
template Event::Event(ev::EarlyWholeResultsCleared);
template Event::Event(ev::EditAnchorDropped);
template Event::Event(ev::DialogOpened);
template Event::Event(ev::DialogClosed);
template Event::Event(ev::ThemePickerOpened);
template Event::Event(ev::StatusLinePickerOpened);
template Event::Event(ev::PlanDecisionOffered);
template Event::Event(ev::GitRefreshed);
template Event::Event(ev::SignInDeferred);
template Event::Event(ev::LeaveRequested);
template Event::Event(ev::LeftTurnRan);
template Event::Event(ev::SteeringGivenBack);
template Event::Event(change::AccountSession);
template Event::Event(change::ProviderSession);
template Event::Event(change::ClearedSession);
template Event::Event(change::SignedOut);
template Event::Event(event::HintExpired);
template Event::Event(event::TranscriptRepaint);
template Event::Event(event::PromptSuggestion);
template Event::Event(event::WholeToolResult);
template Event::Event(event::MentionEntries);
template Event::Event(ev::SuggestionAwaited);
template Event::Event(ev::Compacted);
template Event::Event(ev::StageHintShown);
template Event::Event(ev::TurnBegun);
template Event::Event(ev::SteeringStarted);
template Event::Event(ev::SteeringInterrupted);
template Event::Event(ev::BackgroundShellsCounted);
template Event::Event(ev::WithdrawnPromptsClosed);
template Event::Event(ev::IndicatorFinished);
template Event::Event(ev::TurnStopped);
template Event::Event(ev::ReasoningReset);
template Event::Event(ev::PromptsDeclined);
template Event::Event(ev::ProposedPlanTaken);
template Event::Event(ev::ProjectFound);
template Event::Event(ev::BackgroundUpdated);
template Event::Event(ev::VoiceCallEnded);
template Event::Event(ev::RenameFailed);
template Event::Event(ev::Renamed);
template Event::Event(ev::StatusLineSaved);
template Event::Event(ev::ConversationCutBack);
template Event::Event(ev::ComposerTextSet);
template Event::Event(ev::ComposerTextEdited);
template Event::Event(ev::SkillsPickerOpened);
template Event::Event(ev::SlashPopupKey);
template Event::Event(ev::MentionPopupKey);
template Event::Event(ev::MentionSearchSet);
template Event::Event(ev::DraftRestored);
template Event::Event(ev::DraftTaken);
template Event::Event(ev::SessionSettingsHeard);
template Event::Event(ev::BannerContextFound);
template Event::Event(ev::StatusLineStarted);
template Event::Event(ev::ReflowCancelled);
template Event::Event(ev::ViewRestored);
template Event::Event(ev::ApprovalAsked);
template Event::Event(ev::UserInputAsked);
template Event::Event(ev::PromptsWithdrawn);
template Event::Event(ev::PromptsFitted);
template Event::Event(ev::AgentChanged);
template Event::Event(ev::AgentsPending);
template Event::Event(ev::AgentsCleared);
template Event::Event(ev::SteeringTaken);
template Event::Event(ev::ModelEventRouted);
template Event::Event(ev::IndicatorDetails);
template Event::Event(ev::StreamingTick);
template Event::Event(ev::VoiceStripUpdated);
template Event::Event(dialogs::OverlayChange);
template Event::Event(ev::VoiceCallStarted);
template Event::Event(ev::VoiceCallStopped);
template Event::Event(ev::VoiceMuteToggled);
template Event::Event(ev::VoiceAnswerAwaited);
template Event::Event(ev::VoiceAnswerTaken);
template Event::Event(ev::IndicatorStarted);
template Event::Event(ev::OverlayKey);
template Event::Event(ev::WithdrawnApprovalClosed);
template Event::Event(ev::WatchRouted);
template Event::Event(ev::Committed);
template Event::Event(ev::TranscriptCleared);
template Event::Event(change::IndicatorClockPaused);
template Event::Event(ev::WatchChanged);
// Matches the 120 instantiations above, so a kind added to the variant stops the build here until
// the number is changed, which is the moment to add its line. It checks the size of the variant,
// not the list itself.
static_assert(std::variant_size_v<EventVariant> == 120);

// Takes the event by value, because the handlers move out of it.
Reply apply(InterfaceState& s, Event event) {
  Reply reply;
  // Dialog events come back with an empty reply.
  if (apply_to_overlays(s.overlays, event)) return reply;
  // All three parts are given here, so the null checks in `apply_to_parts` matter only for a
  // `PartSender`.
  if (apply_to_parts({.voice = &s.voice, .live = &s.live, .status = &s.status}, event, reply)) return reply;
  Applying applying{.s = s, .reply = reply, .input = s.input_area, .typed = s.input_area.composer(), .event = event};
  std::visit([&](auto& e) -> void { applying.on(e); }, event);
  return reply;
}

// A kind that `apply_to_parts` does not know is dropped and the reply comes back empty, with no
// sign to the sender that nothing happened.
Reply PartSender::send(Event event) {
  Reply reply;
  (void)apply_to_parts(parts_, event, reply);
  return reply;
}

// The change becomes an `Event` through the converting constructor, and `taken` is the field its
// handler fills.
bool OverlayChanges::change(dialogs::OverlayChange change) { return send_.send(std::move(change)).taken; }

}  // namespace dovek_chat::app::ui
