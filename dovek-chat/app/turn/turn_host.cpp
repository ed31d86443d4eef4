/*
 * Runs one turn of the conversation while the interface stays usable. run_turn drives turn_loop,
 * which starts drive_turn as a task beside it and then alternates between drawing, waiting,
 * applying App events and routing keys until the task stores its result. Keys pass through
 * route_streaming_event, which changes interface state by events and returns an outcome for work
 * that must be awaited. Typed input goes into the queue, from which steering_step may send the
 * front prompt into the running turn. The task and the loop share the session context and a
 * wake-up.
 */
#include "dovek-chat/app/turn/turn_host.h"
#include "dovek-chat/app/commands/table.h"

#include <array>
#include <utility>

#include "async/channel.h"
#include "async/lock.h"
#include "async/race.h"
#include "async/task.h"
#include "async/waiters.h"
#include "dovek-chat/app/account/account_auth_host.h"
#include "dovek-chat/app/account/account_dialog_host.h"
#include "dovek-chat/app/background_work.h"
#include "dovek-chat/app/composer/input_area.h"
#include "dovek-chat/app/composer/key_reader.h"
#include "dovek-chat/app/composer/paste.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/dialogs/dialog_openers.h"
#include "dovek-chat/app/dialogs/overlays.h"
#include "dovek-chat/app/dialogs/pager_host.h"
#include "dovek-chat/app/drawing/commit.h"
#include "dovek-chat/app/drawing/conversation_view.h"
#include "dovek-chat/app/drawing/earlier_message.h"
#include "dovek-chat/app/drawing/footer_hints.h"
#include "dovek-chat/app/drawing/screen.h"
#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-chat/app/interface_loop.h"
#include "dovek-chat/app/local_commands/local_commands.h"
#include "dovek-chat/app/local_commands/picker_dispatch.h"
#include "dovek-chat/app/rename/rename_host.h"
#include "dovek-chat/app/settings/settings_host.h"
#include "dovek-chat/app/side/side_request.h"
#include "dovek-chat/app/skills/skill_catalogue.h"
#include "dovek-chat/app/status/show_status.h"
#include "dovek-chat/app/status/status_service.h"
#include "dovek-chat/app/status_line/session_status.h"
#include "dovek-chat/app/status_line/status_line_picker_host.h"
#include "dovek-chat/app/turn/host.h"
#include "dovek-chat/app/turn/submission.h"
#include "dovek-chat/app/turn/turn_steps.h"
#include "dovek-chat/app/voice_call.h"
#include "dovek-chat/app/wake_timers.h"
#include "dovek-chat/app/watched/watch.h"
#include "dovek-chat/app/working_indicator/working_indicator_integration.h"
#include "dovek-chat/session/shell.h"
#include "dovek-client/frame_pace.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/markdown.h"
#include "dovek-tui/request_user_input.h"
#include "text/utf8.h"

namespace dovek_chat::app::turn::turn_host {

using dovek_tui::commit::BlockKind;
namespace input = dovek_tui::custom_terminal::input;
namespace mods = input::mods;
using dovek_chat::session::TurnError;
using input::KeyCode;

namespace {

// Subtracting 32 gives the capital of an ASCII letter, so U'l' (108) also matches U'L' (76). Pass
// lower-case letters. Other modifiers held along with Ctrl are not excluded.
bool ctrl_char(const input::Key& k, char32_t c) {
  return (k.modifiers & mods::kCtrl) && k.code == KeyCode::Char && (k.ch == c || k.ch == c - 32);
}

constexpr std::chrono::milliseconds kUndoHint{3000};

// The most events taken at once.
constexpr size_t kBurst = 1024;

// The newest typed input back into the composer; false when none is queued.
bool take_back(TurnHost& host) { return host.around().send(ui::ev::InputTakenBack{}).taken; }

void follow_hint(TurnHost& host) { (void)host.around().send(ui::ev::HintFollowsComposer{}); }

// The checks run from the strictest down: commands barred from a side conversation, unknown names,
// commands refused during a turn, commands that can run now, and last those queued for the turn's
// end. An outcome with a kind is returned for the caller to run; the other cases are finished
// here.
StreamingOutcome slash_during_turn(TurnHost& host, dovek_tui::slash::SlashCommand cmd, const std::string& typed,
                                   int mode) {
  using K = dovek_tui::slash::SlashCommand::Kind;
  if (host.around().state().switching.is_side() && commands::main_conversation_only(cmd)) {
    host.out().notice("This command belongs to the main conversation; press Ctrl+/ to switch");
    return {};
  }
  if (cmd.kind == K::Unknown) {
    host.out().notice("Unknown command: /" + cmd.arg);
    return {};
  }
  // A command without a table entry gets the default record, so the checks below need no null
  // test.
  const auto* command = commands::find(cmd);
  const commands::DuringTurn during = command ? command->during_turn : commands::DuringTurn{};
  if (!during.refused.empty()) {
    host.out().notice(std::string(during.refused));
    return {};
  }
  if (commands::runs_during_turn(during, cmd.arg, mode)) {
    // A side action cannot travel as a bare argument: it needs a request, in which an empty
    // argument becomes no text at all instead of an empty message.
    if (during.runs != StreamingKind::SideAction) return {during.runs, cmd.arg};
    return {StreamingKind::SideAction,
            {},
            side::SideRequest{side::SideRequest::Kind::Open, cmd.arg.empty() ? std::nullopt : std::optional(cmd.arg)}};
  }
  // The notice goes out first and the event then takes over cmd. The typed line is queued with it,
  // so that the queue can show it and give it back.
  host.out().notice(typed + " queued until the active turn finishes.");
  (void)host.around().send(ui::ev::InputQueued{composer::queue::queued::Slash{typed, std::move(cmd)}});
  return {};
}

// Applies the two changes a dialog's choice makes during a turn to the parts themselves.
class PartsSender final : public ui::Sender {
 public:
  PartsSender(dialogs::Overlays& overlays, composer::InputArea& input_area)
      : overlays_(overlays), input_area_(input_area) {}
  // Events other than these two are dropped, and the reply is empty. A new kind of event sent by
  // dialog_choice_during_turn needs handling here too, or callers of the overload that takes the
  // parts will silently miss its effect.
  ui::Reply send(ui::Event event) override {
    if (std::holds_alternative<ui::ev::DialogClosed>(event)) overlays_.close_dialog();
    if (auto* queued = std::get_if<ui::ev::InputQueued>(&event)) input_area_.queue().push_back(std::move(queued->item));
    return {};
  }

 private:
  dialogs::Overlays& overlays_;
  composer::InputArea& input_area_;
};

}  // namespace

// Lets a caller that holds the parts themselves share the rules of the overload below; the adapter
// lives only for this call.
StreamingOutcome dialog_choice_during_turn(dialogs::Overlays& overlays, composer::InputArea& input_area,
                                           const hosting::TranscriptWriter& out, dialogs::DialogAction action,
                                           int mode) {
  PartsSender send(overlays, input_area);
  return dialog_choice_during_turn(send, out, std::move(action), mode);
}

// Decides what a choice made in a dialog does while a turn runs. A fork is refused, some choices
// are handed back in mode 0 to run at once, and the rest wait in the queue. In any other mode the
// MCP, rename and preference cases are skipped, so those choices are queued as well.
StreamingOutcome dialog_choice_during_turn(ui::Sender& send, const hosting::TranscriptWriter& out,
                                           dialogs::DialogAction action, int mode) {
  if (std::holds_alternative<dialogs::fork_picker::Fork>(action.kind)) {
    out.notice("Fork the session once its running turn ends");
    return {};
  }
  // The dialog is closed before the notice is written; the fork case above sends no such event.
  if (mode == 0 && std::holds_alternative<dialogs::dialog_action::Mcp>(action.kind)) {
    (void)send.send(ui::ev::DialogClosed{});
    out.notice("MCP configuration cannot change during a turn. Run /mcp again when it finishes.");
    return {};
  }
  // The rename result travels in its own field of the outcome, which live_operation reads for
  // RenameDialogResult.
  if (mode == 0)
    if (auto* r = std::get_if<dialogs::dialog_action::Rename>(&action.kind))
      return {StreamingKind::RenameDialogResult, {}, std::nullopt, std::move(*r)};
  // A preference chosen during the turn is in force at once.
  if (mode == 0 && (std::holds_alternative<dialogs::dialog_action::Appearance>(action.kind) ||
                    std::holds_alternative<dialogs::dialog_action::SyntaxTheme>(action.kind) ||
                    std::holds_alternative<dialogs::dialog_action::SaveStatusLine>(action.kind))) {
    return {StreamingKind::ApplyPickerOutcome, {}, std::nullopt, std::nullopt, std::move(action)};
  }
  (void)send.send(ui::ev::InputQueued{dialogs::queued_dialog(std::move(action))});
  return {};
}

namespace {

// The question overlay's key during a turn: answers go back; Esc declines and the turn goes on
// without them, Ctrl-C declines and also stops the turn.
void question_key(Surroundings& around, const input::Key& key, const dovek_client::cancel::Cancellation& cancel) {
  // A reply marked taken means here that the turn must stop as well; after an answer or a plain
  // decline the function returns and the turn continues.
  if (!around.send(ui::ev::OverlayKey{key, ui::ev::OverlayKey::Target::Question}).taken) return;
  cancel.cancel();
  (void)around.send(ui::ev::SteeringInterrupted{});
}

}  // namespace

namespace {

// Acts only when the whole buffer is one slash token. "/nosuch" is reported and cleared, while
// "/nosuch arg" contains a space and is left alone, as is a name that parses to a command or
// skill. The notice comes before the clearing because the name was read from the composer's text.
void unknown_slash_token(TurnHost& host) {
  const auto& input_area = host.around().state().input_area;
  const std::string& text = input_area.composer().buffer();
  if (!text.starts_with("/") || text.find_first_of(" \t\n") != std::string::npos) return;
  auto parsed = dovek_tui::slash::SlashCommand::parse_with_skills(text, input_area.skill_list());
  if (!parsed || parsed->kind != dovek_tui::slash::SlashCommand::Kind::Unknown) return;
  host.out().notice("Unknown command: /" + parsed->arg);
  (void)host.around().send(ui::ev::ComposerCleared{.popups_follow = true});
}

}  // namespace

// Gives an event to the first part that claims it, so the order of the tests is the order of
// precedence: paste, voice, approval, question, dialogs, side conversation, interrupt, shortcuts,
// popup, composer. Moving a test changes who gets the key. An empty outcome means the event was
// dealt with or ignored, and a filled one names work for turn_loop.
StreamingOutcome route_streaming_event(TurnHost& host, const input::Event& ev,
                                       const dovek_client::cancel::Cancellation& cancel, int mode) {
  auto& around = host.around();
  const auto& state = around.state();
  const auto& input_area = state.input_area;
  const auto& typed = input_area.composer();
  if (auto* paste = std::get_if<input::Paste>(&ev)) {
    if (state.live.request_user_input()) {
      // The overlay takes the text as typed, one character at a time, until its note is full:
      // the rest would change nothing, and a long paste key by key would hold the interface for
      // seconds.
      const std::string& text = paste->text;
      // The overlay is looked up again for every character because one of them may close it, after
      // which the old pointer could not be used.
      for (size_t i = 0; i < text.size() && state.live.request_user_input() &&
                         !state.live.request_user_input()->overlay.note_full();) {
        // Decoding advances by whole characters: "é" is two bytes but arrives as one key.
        const auto d = dovek_text::decode(text, i);
        i += d.len;
        question_key(around, input::Key{.code = KeyCode::Char, .ch = d.c, .number = 0, .modifiers = 0}, cancel);
      }
      return {};
    }
    // An open picker takes the paste as it does between turns; the composer behind it does not.
    if (state.overlays.dialog()) (void)around.send(ui::ev::PastedIntoDialog{paste->text});
    else (void)around.send(ui::ev::Pasted{paste->text});
    return {};
  }
  const auto* keyp = std::get_if<input::Key>(&ev);
  if (!keyp) return {};
  const auto& key = *keyp;
  // Voice sees the key before any overlay does, and a key it takes goes no further.
  if (around.send(ui::ev::VoiceKey{key}).taken) return {};
  if (state.live.approval()) {
    // Ctrl+C declined it, a waiting queue paused: the turn stops too.
    if (around.send(ui::ev::OverlayKey{key, ui::ev::OverlayKey::Target::Approval}).taken) cancel.cancel();
    return {};
  }
  // The key ends here whether or not it answered anything, so nothing typed at a question reaches
  // the composer behind it.
  if (state.live.request_user_input()) {
    question_key(around, key, cancel);
    return {};
  }
  // A key that does not complete a choice is still used up by the open dialog. A completed one
  // goes through the same rules as a direct call of dialog_choice_during_turn.
  if (state.overlays.plan_decision() || state.overlays.dialog() || state.live.request_user_input()) {
    // Their choices wait for the turn's end.
    if (auto choice = around.dialog_choice(ev))
      return dialog_choice_during_turn(around, host.out(), std::move(*choice), mode);
    return {};
  }
  const bool nothing_open = true;
  // Many terminals send Ctrl+/ as the control code they also use for Ctrl+_ or Ctrl+7. Those two
  // forms are accepted only where a side conversation exists or is shown, while the plain form is
  // accepted regardless.
  const bool slash_key = ctrl_char(key, U'/');
  const bool alt_slash =
      (key.modifiers & mods::kCtrl) && key.code == KeyCode::Char && (key.ch == U'_' || key.ch == U'7');
  if (nothing_open && (slash_key || (alt_slash && (state.switching.side_exists() || state.switching.is_side()))))
    return {StreamingKind::SideAction, {}, side::SideRequest{side::SideRequest::Kind::Switch, std::nullopt}};
  // In a side conversation Ctrl+C on an empty composer closes that conversation and does not reach
  // the interrupt below. With text typed it falls through and stops the turn.
  if (state.switching.is_side() && ctrl_char(key, U'c') && typed.buffer().empty())
    return {StreamingKind::SideAction, {}, side::SideRequest{side::SideRequest::Kind::Close, std::nullopt}};
  const bool empty = typed.buffer().empty() && typed.attachments().empty();
  const bool popup_open = input_area.popups().slash_popup || input_area.popups().mention_popup;
  // Left has nothing to move over in an empty composer, so it serves as a shortcut for /agents.
  // Going through slash_during_turn applies the same refusals as typing the command.
  if (mode == 0 && key.code == KeyCode::Left && key.modifiers == 0 && empty && !popup_open)
    return slash_during_turn(host, dovek_tui::slash::SlashCommand{dovek_tui::slash::SlashCommand::Kind::Agents},
                             "/agents", mode);

  const bool esc = key.code == KeyCode::Esc && key.modifiers == 0;
  const bool ctrl_c = ctrl_char(key, U'c');
  // Esc closes the slash popup first; the next one interrupts.
  if (esc && input_area.popups().slash_popup) {
    (void)around.send(ui::ev::SlashPopupEsc{key});
    return {};
  }
  // Cancelling only signals the turn; the loop keeps going until the task has stored its result.
  // The steering input is marked as interrupted in the same step, so it is not left as if still
  // under way.
  if (esc || ctrl_c) {
    (void)around.send(ui::ev::SlashPopupClosed{});
    cancel.cancel();
    (void)around.send(ui::ev::SteeringInterrupted{});
    // On an empty composer Esc first brings back the newest queued input. If there is none, the
    // steering input is the one to be restored. The emptiness test comes first, so text being
    // typed is not replaced.
    if (esc && typed.buffer().empty() && !take_back(host))
      (void)around.send(ui::ev::SteeringInterrupted{.restore_into_composer = true});
    if (ctrl_c && !typed.buffer().empty()) {
      // As between turns: the cleared text stays in the undo history the hint offers.
      (void)around.send(ui::ev::InputDiscarded{});
      (void)around.send(ui::ev::HintShown{.value = 2, .duration = kUndoHint});
    }
    (void)around.send(ui::ev::EscapeDisarmed{});
    // Tested after take_back, which may have emptied the queue. What remains is paused, so an
    // interrupt does not simply lead on to the next queued input.
    if (!input_area.queue().empty()) (void)around.send(ui::ev::QueuePaused{true});
    return {};
  }
  if (ctrl_char(key, U'l')) {
    // With the slash popup open the key is used up without clearing anything.
    if (input_area.popups().slash_popup) return {};
    return {StreamingKind::ClearScreen};
  }
  if (ctrl_char(key, U't')) return {StreamingKind::OpenTranscript};
  // On an empty composer Enter would submit nothing, so it lifts the pause. This has to come
  // before the popup and the composer see the key.
  if (key.code == KeyCode::Enter && key.modifiers == 0 && typed.buffer().empty() && input_area.queue().paused) {
    (void)around.send(ui::ev::QueuePaused{false});
    return {};
  }
  // take_back stands last in the condition because it changes the queue: it runs only once the
  // other tests have passed. If nothing typed is queued, Up carries on to the popup or the
  // composer.
  if (key.code == KeyCode::Up && key.modifiers == 0 && typed.buffer().empty() && take_back(host)) {
    follow_hint(host);
    return {};
  }

  if (popup_open) {
    auto r = *around.send(ui::ev::PopupKey{key}).popup;
    if (r.kind == composer::popups::KeyResult::Kind::Slash && r.command) {
      follow_hint(host);
      return slash_during_turn(host, std::move(*r.command), r.typed, mode);
    }
    // Continue ends the key's journey here. A result that is neither this nor a complete slash
    // command lets the key fall through to the composer.
    if (r.kind == composer::popups::KeyResult::Kind::Continue) {
      follow_hint(host);
      // Enter on a slash token the popup could not take: a name that no command has is told at
      // once, and the composer is cleared for the next line.
      if (key.code == KeyCode::Enter && key.modifiers == 0) unknown_slash_token(host);
      return {};
    }
  }
  // The composer may have changed, so the hint and the popups are brought into line before its
  // action is looked at.
  auto action = *around.send(ui::ev::ComposerKey{key}).action;
  follow_hint(host);
  (void)around.send(ui::ev::PopupsFollowComposer{});
  if (std::holds_alternative<dovek_tui::composer::action::EndOfInput>(action)) {
    (void)around.send(ui::ev::LeaveRequested{});
    return {};
  }
  // Any action other than a submission was finished by the composer itself.
  auto* submit = std::get_if<dovek_tui::composer::action::Submit>(&action);
  if (!submit) return {};
  auto& s = submit->submission;
  follow_hint(host);
  if (s.attachments.empty() && s.text.starts_with("!")) {
    // One space after the "!" is dropped: "! ls" and "!ls" both run "ls", while a second space
    // stays in the command. The line as typed is queued too, so taking it back restores it
    // exactly. A "!" line with attachments is not a shell command and becomes a prompt.
    std::string command = s.text.substr(1);
    if (command.starts_with(' ')) command.erase(0, 1);
    (void)around.send(ui::ev::InputQueued{composer::queue::queued::Shell{std::move(command), s.text}});
    return {};
  }
  // A slash line with attachments is sent as a prompt, and so is one that does not parse.
  if (s.attachments.empty() && s.text.starts_with("/")) {
    if (auto parsed = dovek_tui::slash::SlashCommand::parse_with_skills(s.text, input_area.skill_list())) {
      using K = dovek_tui::slash::SlashCommand::Kind;
      if (parsed->kind == K::Unknown) {
        host.out().notice("Unknown command: /" + parsed->arg);
        return {};
      }
      // Skills and custom commands are queued as prompts, whose text still carries the mention;
      // the other known commands go through the table's rules for a running turn.
      if (parsed->kind != K::Skill && parsed->kind != K::CustomCommand)
        return slash_during_turn(host, std::move(*parsed), s.text, mode);
    }
  }
  (void)around.send(ui::ev::InputQueued{composer::queue::queued::Prompt{std::move(s)}});
  return {};
}

namespace {

// The commands that write to the transcript while the reply still streams.
bool writes_while_streaming(dovek_tui::slash::SlashCommand::Kind command) {
  using K = dovek_tui::slash::SlashCommand::Kind;
  return command == K::Ps || command == K::Stop || command == K::Changelog || command == K::Status;
}

}  // namespace

// Writes out the reply text received so far, so that the command's own output lands below it and
// not in the middle. Commands that do not write while streaming return success without touching
// the tail.
IoResult flush_before_live_command(drawing::ConversationView& conversation, hosting::TranscriptWriter& out,
                                   dovek_tui::slash::SlashCommand::Kind command, Terminal& terminal) {
  if (!writes_while_streaming(command)) return {};
  return out.commit_tail_units(conversation.tail().flush_assistant_text(), terminal);
}

// The same rule for callers that may change the conversation only through events; the units to
// commit come back in the reply.
IoResult flush_before_live_command(ui::Sender& send, hosting::TranscriptWriter& out,
                                   dovek_tui::slash::SlashCommand::Kind command, Terminal& terminal) {
  if (!writes_while_streaming(command)) return {};
  return out.commit_tail_units(send.send(ui::ev::TailTextFlushed{}).units, terminal);
}

// Only the front of the queue is considered, so order is kept: with a queued fork ahead of "fix
// it", the prompt waits behind it. A steering input still under way, a pause or an attachment also
// holds it back. The emptiness test has to come before front().
bool steering_due(const LiveTurn& turn, const composer::InputArea& input, const SessionContext& ctx) {
  if (turn.steering() || !ctx.session || !ctx.session->turn_running() || input.queue().paused || input.queue().empty())
    return false;
  auto* front = std::get_if<composer::queue::queued::Prompt>(&input.queue().items().front());
  return front && front->submission.attachments.empty();
}

// Sends the front prompt into the running turn. The prompt leaves the queue before the first wait,
// and every failure after that returns it to the front, so it keeps its place. The conditions are
// tested again here, which makes a call harmless when nothing is due.
dovek_async::Async<void> steering_step(TurnHost& host, SessionContext& ctx) {
  auto& around = host.around();
  const auto& turn = around.state().live;
  const auto& input_area = around.state().input_area;
  const auto& status = around.state().status;
  const auto& out = host.out();
  if (!steering_due(turn, input_area, ctx)) co_return;
  // steering_due has just established that the front is a prompt, and nothing is awaited in
  // between; with another kind of action std::get would throw.
  auto action = around.send(ui::ev::QueueFrontTaken{}).queued;
  auto submission = std::get<composer::queue::queued::Prompt>(std::move(*action)).submission;
  const std::string id = drawing::new_message_id();
  // Copies the submission, so it must not run once the success path has moved it into
  // SteeringStarted.
  auto put_back = [&] {
    (void)around.send(ui::ev::InputQueued{composer::queue::queued::Prompt{submission}, /*first=*/true});
  };
  // Only the echo of this preparation is used. There are no attachments to load, because
  // steering_due rejects a prompt that has them.
  turn::helpers::Submission draft{.text = submission.text, .attachments = {}, .skills = {}, .provider = {}};
  if (ctx.skills) draft.skills = ctx.skills->resolve_mentions(submission.text, status.workspace_root());
  auto prepared_op = turn::helpers::prepare_submission(std::move(draft), ctx.blocking);
  auto prepared = co_await std::move(prepared_op);
  auto ready_op = ctx.session->wait_ready();
  auto ready = co_await std::move(ready_op);
  if (!ready) {
    put_back();
    out.notice(ready.error().message, true);
    co_return;
  }
  // Asked for after the waits above, during which the session's own turn may have changed.
  auto own = ctx.session->own();
  dovek_protocol::v1::Request req;
  auto& steer = req.set_turn_steer_request();
  steer.thread_id = ready->thread_id;
  if (own.turn) steer.turn_id = ctx.session->server_turn_id(*own.turn);
  steer.input.emplace();
  steer.input->id = id;
  steer.input->text = submission.text;
  steer.queue_next_turn = false;
  auto reply_op = ready->client.request(std::move(req));
  auto reply = co_await std::move(reply_op);
  if (reply) {
    (void)around.send(ui::ev::SteeringStarted{SteeringInput{.id = id,
                                                            .submission = std::move(submission),
                                                            .recorded_message = std::nullopt,
                                                            .interrupted = false,
                                                            .restore_into_composer = false,
                                                            .pause_queue = false,
                                                            .echo = std::move(prepared.echo)}});
    co_return;
  }
  put_back();
  // On a conflict the turn is marked as no longer running. That makes steering_due false, so the
  // prompt just put back is not sent again on the next pass of the loop; it waits in the queue
  // without a notice.
  if (reply.error().kind() == dovek_client::ClientError::Kind::Server &&
      reply.error().code() == static_cast<int32_t>(dovek_protocol::v1::ErrorCode::Conflict)) {
    ctx.session->set_turn_running(false);
    co_return;
  }
  out.notice(dovek_chat::session::ServerTurnError::from_client(reply.error()).message, true);
}

// Carries out the turn's input against the session: follow a turn, compact, or send a new message.
// An empty result means that the turn ended without an error. It touches neither the screen nor
// the host, so it can run as a task beside the loop.
dovek_async::Async<std::optional<TurnError>> drive_turn(SessionContext& ctx, TurnInput input) {
  auto& session = *ctx.session;
  if (auto* follow = std::get_if<FollowTurn>(&input)) {
    auto own = session.own();
    const auto foreign = follow->turn_id;
    auto ready_op = session.wait_ready();
    auto ready = co_await std::move(ready_op);
    if (!ready) co_return TurnError{ready.error()};
    // With neither a given turn id nor a turn of the session's own there is nothing to wait for,
    // which counts as a clean end.
    if (!foreign && !own.turn) co_return std::nullopt;
    // Nothing reads this value, but it lives until the block ends. Reduced to a discarded await,
    // whatever it holds would be let go before the result is in.
    auto turn_op = session.turns().turn();
    auto turn = co_await std::move(turn_op);
    // steering_due reads this flag, so it is set for exactly the time the result is awaited.
    session.set_turn_running(true);
    auto failure_op =
        session.turn_result(ready->thread_id, foreign ? *foreign : session.server_turn_id(*own.turn), ctx.cancel);
    auto failure = co_await std::move(failure_op);
    session.set_turn_running(false);
    if (!failure) co_return std::nullopt;
    co_return dovek_chat::session::into_error(*failure, session.desktop_managed());
  }
  if (std::holds_alternative<CompactTurn>(input)) {
    auto failure_op = session.compact(drawing::new_message_id(), ctx.cancel);
    auto failure = co_await std::move(failure_op);
    if (!failure) co_return std::nullopt;
    co_return dovek_chat::session::into_error(*failure, session.desktop_managed());
  }
  auto message = std::get<NewTurn>(std::move(input)).message;
  // The message is passed as a copy because it may have to be sent a second time after signing in.
  auto first_op = session.send_message(message, ctx.cancel);
  auto first = co_await std::move(first_op);
  if (first) co_return std::nullopt;
  auto* sign_in = std::get_if<dovek_chat::session::SignInRequired>(&first.error());
  if (!sign_in) co_return first.error();
  // Cancelled is the starting value, so a context that offers no sign-in dialog returns the first
  // error unchanged.
  auto outcome = SignInAgain::Cancelled;
  if (ctx.sign_in_again) {
    auto dialog = ctx.sign_in_again();
    outcome = co_await std::move(dialog);
  }
  // The message is sent again only after signing in to the same account and only if the error's
  // flag allows it. After another account, or without the flag, a fixed text is returned as the
  // error.
  if (outcome == SignInAgain::Cancelled) co_return first.error();
  if (outcome == SignInAgain::OtherAccount)
    co_return TurnError{dovek_chat::session::ServerTurnError{std::string(kSignedInAsOther)}};
  if (!sign_in->flag) co_return TurnError{dovek_chat::session::ServerTurnError{std::string(kSignedInAgain)}};
  // The old id is kept before it is overwritten, because sent_again needs both to connect the
  // second message with the first.
  const std::string old_id = message.id;
  message.id = drawing::new_message_id();
  session.sent_again(old_id, message.id);
  auto again_op = session.send_message(std::move(message), ctx.cancel);
  auto again = co_await std::move(again_op);
  if (again) co_return std::nullopt;
  // The second failure is final, even if it asks for a sign-in again, so a message is sent at most
  // twice.
  co_return again.error();
}

namespace {

// The turn on the server, run beside the loop; its end wakes the loop.
struct TurnTask {
  // The outer optional says whether the turn has ended, the inner one whether it failed. Unset
  // means still running; set but holding nothing means a clean end. Test the outer one for
  // completion.
  std::optional<std::optional<TurnError>> result;
  std::unique_ptr<dovek_async::Wakeup> done;
  // What the loop waits on: the turn's end, a key read, an event sent, or its own deadline.
  std::shared_ptr<dovek_async::Wakeup> loop;
};

// The entry of the room that runs `kind` while a turn goes on.
const commands::Command* live_command(StreamingKind kind) {
  // The first table entry with this kind and a live function wins, so two such entries for one
  // kind would leave the second unreachable.
  for (const auto& command : commands::table())
    if (command.during_turn.runs == kind && command.during_turn.live) return &command;
  return nullptr;
}

// A command that runs while the turn goes on; the error is a failure of the terminal.
dovek_async::Async<IoResult> live_operation(TurnHost& host, Terminal& terminal,
                                            composer::terminal_input::TerminalInput& in, SessionContext& ctx,
                                            StreamingOutcome out) {
  using K = dovek_tui::slash::SlashCommand::Kind;
  auto flush = [&](K kind) { return flush_before_live_command(host.around(), host.out(), kind, terminal); };
  // A failure of the command itself is mostly shown as a notice and the turn goes on. An error
  // returned from here makes turn_loop return, which aborts the turn's task, so it is kept for
  // terminal failures and absent services.
  switch (out.kind) {
    case StreamingKind::Handled:
      co_return IoResult{};
    case StreamingKind::SideAction:
      if (out.side) {
        // The decision may ask for a change of conversation, for text in the composer, or for
        // both, and each part is applied on its own.
        auto decided =
            side::side_request::request_live(host.around().state().switching, host.out(), std::move(*out.side),
                                             ctx.session && ctx.session->turn_running());
        if (decided.request) (void)host.around().send(ui::ev::SideRequested{std::move(*decided.request)});
        if (decided.composer_text) (void)host.around().send(ui::ev::ComposerTextSet{std::move(*decided.composer_text)});
      }
      co_return IoResult{};
    case StreamingKind::ClearScreen:
      co_return host.out().reset_transcript(terminal);
    case StreamingKind::Status: {
      if (auto r = flush(K::Status); !r) co_return r;
      if (!ctx.session) co_return IoResult{};
      status::BaseRecord base;
      // The closure holds its own copy of the status service. Without a service, base stays empty
      // and is passed on like that.
      if (auto status = ctx.status) base = [status] { return status->status_snapshot(); };
      auto op = status::show_status(host.out(), host.around().state().status, terminal, *ctx.session, base);
      if (auto shown = co_await std::move(op); !shown) host.out().notice(shown.error(), /*error=*/true);
      co_return IoResult{};
    }
    case StreamingKind::Rename: {
      if (!ctx.session) co_return IoResult{};
      auto op = begin_rename(host, terminal, *ctx.session, out.argument);
      co_return co_await std::move(op);
    }
    case StreamingKind::RenameDialogResult: {
      // The outcome must carry the rename result; one without it is ignored.
      if (!ctx.session || !out.rename) co_return IoResult{};
      auto op = rename(host, terminal, *ctx.session, std::move(out.rename->session_id), std::move(out.rename->title));
      co_return co_await std::move(op);
    }
    case StreamingKind::McpDialog:
      if (ctx.session)
        (void)host.around().send(
            ui::ev::DialogOpened{dovek_tui::mcp_dialog::McpDialogState(ctx.session->mcp_dialog_snapshot())});
      // The notice is written even when no session exists and so no dialog was opened.
      host.out().notice("MCP inspection only during an active turn; configuration changes are unavailable.");
      co_return IoResult{};
    case StreamingKind::Changelog: {
      if (auto r = flush(K::Changelog); !r) co_return r;
      if (!ctx.paths)
        co_return IoResult(
            std::unexpected(IoError::custom(dovek_fs::io::ErrorKind::Other, missing_service("state root"))));
      std::string text;
      // The lines are gathered into one text first, because markdown such as a list or a code
      // block can span several of them. The callback refers to the local text, which outlives the
      // awaited operation.
      auto op = local_commands::run(*ctx.paths, ctx.blocking, dovek_tui::slash::SlashCommand{K::Changelog},
                                    [&text](std::string_view line) {
                                      text.append(line);
                                      text += '\n';
                                    });
      auto ran = co_await std::move(op);
      if (!ran) {
        host.out().notice(ran.error(), /*error=*/true);
        co_return IoResult{};
      }
      auto shown = dovek_tui::markdown::render_markdown_lines(text);
      if (shown.empty()) co_return IoResult{};
      co_return host.out().commit(BlockKind::Notice, std::move(shown), terminal);
    }
    case StreamingKind::SkillsPicker:
      if (auto r = flush(K::Skills); !r) co_return r;
      if (!ctx.skills)
        co_return IoResult(std::unexpected(IoError::custom(dovek_fs::io::ErrorKind::Other, missing_service("skills"))));
      {
        auto catalogue = ctx.skills->entries(host.around().state().status.workspace_root());
        // An unreadable catalogue is shown as a line in the transcript and no picker is opened.
        if (!catalogue) co_return host.out().commit(BlockKind::Reply, {Line::raw(catalogue.error())}, terminal);
        (void)host.around().send(ui::ev::SkillsPickerOpened{std::move(*catalogue)});
      }
      co_return IoResult{};
    case StreamingKind::ThemePicker:
      if (auto r = flush(K::Theme); !r) co_return r;
      (void)host.around().send(ui::ev::ThemePickerOpened{});
      co_return IoResult{};
    case StreamingKind::StatusLinePicker:
      if (auto r = flush(K::StatusLine); !r) co_return r;
      (void)host.around().send(ui::ev::StatusLinePickerOpened{});
      co_return IoResult{};
    case StreamingKind::ApplyPickerOutcome: {
      if (!out.picker) co_return IoResult{};
      if (!ctx.paths)
        co_return IoResult(
            std::unexpected(IoError::custom(dovek_fs::io::ErrorKind::Other, missing_service("state root"))));
      // Saving the status line also has to update the interface, so it takes its own path; the
      // other preferences go through the common dispatcher.
      if (auto* save = std::get_if<dialogs::dialog_action::SaveStatusLine>(&out.picker->kind)) {
        auto op = save_status_line(host, terminal, *ctx.paths, ctx.blocking, std::move(save->fields));
        co_return co_await std::move(op);
      }
      auto op = local_commands::picker_dispatch::dispatch_picker_outcome(std::move(*out.picker), host.out(), terminal,
                                                                         *ctx.paths, ctx.blocking);
      if (auto done = co_await std::move(op); !done) host.out().notice(done.error(), /*error=*/true);
      co_return IoResult{};
    }
    // These need the key reader stopped or the loop's own state, neither of which this function
    // has.
    case StreamingKind::OpenTranscript:
    case StreamingKind::AgentsStage:
    case StreamingKind::FastMode:
      // The loop runs these itself.
      co_return IoResult{};
    case StreamingKind::ListBackgroundProcesses:
    case StreamingKind::StopBackgroundProcesses:
    case StreamingKind::Voice: {
      // The rooms that serve these run them, through their entries in the table.
      const auto* command = live_command(out.kind);
      if (!command) co_return IoResult{};
      // The table entry supplies the command kind, which decides whether streamed text is written
      // out first.
      if (auto r = flush(command->kind); !r) co_return r;
      commands::LiveContext live{.session = ctx, .turn = host, .terminal = terminal, .input = in};
      auto op = command->during_turn.live(out.argument, live);
      co_return co_await std::move(op);
    }
  }
  co_return IoResult{};
}

}  // namespace

dovek_async::Async<LoopResult> turn_loop(TurnHost& host, Terminal& terminal,
                                         composer::terminal_input::TerminalInput& in, SessionContext& ctx,
                                         TurnInput turn) {
  auto& around = host.around();
  const auto& shown = around.state();
  (void)around.send(ui::ev::SuggestionDropped{});
  // A cancellation left over from the turn before would stop this one at once. It must not be
  // reset after the loop, since run_turn reads it to learn how the turn ended.
  ctx.cancel.reset();
  // False only when following a turn given by id. This and the two values below are read now
  // because the input is moved into the task further down.
  const bool own_turn = !std::holds_alternative<FollowTurn>(turn) || !std::get<FollowTurn>(turn).turn_id;
  // A compaction takes no input: what is queued meanwhile waits for the next turn.
  const bool steers = !std::holds_alternative<CompactTurn>(turn);
  // Time already run before this view took up the turn is carried over, so its clock does not
  // start again from zero.
  const auto ran_before =
      std::holds_alternative<FollowTurn>(turn) ? std::get<FollowTurn>(turn).ran : std::chrono::steady_clock::duration{};
  auto state = std::make_shared<TurnTask>();
  state->done = std::make_unique<dovek_async::Wakeup>(host.loop().executor());
  state->loop = std::make_shared<dovek_async::Wakeup>(host.loop().executor());
  // The turn holds its own copy of the context: when the loop ends early (a terminal error) the
  // aborted turn may still take a step after the caller's context is gone.
  auto body = [](std::shared_ptr<TurnTask> st, SessionContext c, TurnInput t) -> dovek_async::Async<void> {
    auto r_op = drive_turn(c, std::move(t));
    auto r = co_await std::move(r_op);
    // Stored before either notification, or a woken waiter could find no result and go back to
    // sleep.
    st->result = std::move(r);
    // There are two waiters: done serves wait_turn while the transcript view is open, and loop
    // serves the main wait below.
    st->done->notify();
    st->loop->notify();
  };
  auto task = dovek_async::spawn(host.loop().executor(), body(state, ctx, std::move(turn)));
  // Covers every way out, including the early returns on a terminal error and on leaving, so no
  // turn task is left running behind a loop that has gone.
  struct AbortOnExit {
    dovek_async::TaskHandle<void>& t;
    ~AbortOnExit() {
      if (!t.is_finished()) t.abort();
    }
  } abort_on_exit{task};
  const auto wake = state->loop;
  // The reader shares the loop's wake-up, so a key ends the same wait as an event or the turn's
  // end.
  composer::key_reader::KeyReader keys(in, wake);
  (void)around.send(ui::ev::TurnBegun{host.loop().executor(), host.loop().app_event_sender(), ran_before});
  // The session's background shells are counted once a second, the first time at once.
  auto next_tick = std::chrono::steady_clock::now();
  // The screen follows a fast stream at most once a frame: the events that come meanwhile wait in
  // the channel, and the notifications behind them in the daemon's socket, to be taken together
  // before the next frame. A key draws at once.
  auto next_frame = std::chrono::steady_clock::time_point{};
  // Clears the published frame time on every exit, so that nothing keeps holding back for a frame
  // this loop will not draw.
  struct EndPace {
    ~EndPace() { dovek_client::frame_pace::set_next_frame({}); }
  } end_pace;
  bool tick_due = false;

  // One App event; the turn's own model events of a burst hold their commits for one insertion.
  auto handle_app_event = [&](event::AppEvent ev) -> dovek_async::Async<IoResult> {
    // While another conversation is watched, its turn events are not this turn's own and get no
    // held commits.
    const bool model = !shown.watch.current() && std::holds_alternative<event::TurnEvent>(ev);
    // A clock's tick writes nothing: what the burst holds waits for the frame.
    if (!model && !std::holds_alternative<event::Wake>(ev))
      if (auto r = host.out().release_commits(terminal); !r) co_return r;
    if (std::holds_alternative<sign_in::AccountDialogRequest>(ev)) {
      {
        // The dialog reads the same terminal input, and two readers would split the keys between
        // them. The wait loop starts the reader again.
        auto op = keys.stop();
        co_await std::move(op);
      }
      auto op = account::account_dialog_host::host(shown.live, host.loop(), terminal, in,
                                                   std::move(std::get<sign_in::AccountDialogRequest>(ev)));
      co_return co_await std::move(op);
    }
    if (std::holds_alternative<sign_in::AccountChanged>(ev)) {
      (void)around.send(ui::ev::SignInDeferred{std::move(std::get<sign_in::AccountChanged>(ev).success)});
      co_return IoResult{};
    }
    if (model) (void)around.send(ui::ev::CommitsHeld{});
    co_return host.loop().handle_turn_app_event(std::move(ev), terminal);
  };

  while (true) {
    // The turn's clock counts only while its view is not covered.
    const bool covered = shown.live.approval() || shown.live.request_user_input() || shown.overlays.dialog() ||
                         shown.overlays.plan_decision() || shown.input_area.popups().slash_popup ||
                         shown.input_area.popups().mention_popup;
    // The event is sent only when the paused state really changes, not on every pass.
    if (working_indicator::working_indicator_integration::pause_changes(shown.live.working_indicator(), covered))
      (void)around.send(change::IndicatorClockPaused{covered});
    (void)around.send(ui::ev::WithdrawnPromptsClosed{});
    // Asked first: the step's frame is large, and the loop goes round at every frame.
    if (steers && steering_due(shown.live, shown.input_area, ctx)) {
      auto op = steering_step(host, ctx);
      co_await std::move(op);
    }
    // Looked at again because the steering step may have waited while the turn ended. It stands
    // before the draw, so a finished turn goes straight to its closing.
    if (state->result) break;
    const auto now = std::chrono::steady_clock::now();
    // Settled once for the whole pass: while a frame is still waited for, events stay in the
    // channel; once it is drawn, the first event ends the wait.
    const bool frame_waits = now < next_frame;
    if (!frame_waits) {
      if (auto r = host.loop().draw(terminal); !r) co_return std::unexpected(r.error());
      next_frame = dovek_client::frame_pace::drawn(now, terminal.history_rows_inserted());
    }
    auto wait_turn = [&]() -> dovek_async::Async<void> {
      auto op = state->done->wait();
      co_await std::move(op);
    };
    // The first of: the turn's end, a key, the tick, and the frame's time or (once drawn) an
    // event. The loop's wake-up may come early or late for any of them, so each is checked anew.
    // A tick that took its whole second does not come first again, so it never starves the rest.
    const bool ticked = std::exchange(tick_due, false);
    std::optional<input::Event> term;
    bool frame_due = false;
    bool events_due = false;
    // Each round tests everything from scratch, since a wake-up does not say what caused it. A key
    // is looked for first and so wins over a tick or an event that is ready at the same moment.
    while (!state->result) {
      keys.start(host.loop().executor());
      if ((term = keys.take())) break;
      const auto at = std::chrono::steady_clock::now();
      const bool tick = at >= next_tick;
      if (tick && !ticked) {
        tick_due = true;
        break;
      }
      // While a frame waits only its time counts here; otherwise a ready event does. The next line
      // sets the flag that belongs to the case.
      if (frame_waits ? at >= next_frame : host.loop().app_events().ready()) {
        (frame_waits ? frame_due : events_due) = true;
        break;
      }
      if (tick) {
        tick_due = true;
        break;
      }
      // With a tick due in 700 ms and a frame in 20 ms, the wake-up is set for the frame. Once the
      // frame is drawn, only the tick needs a deadline, as events wake the loop themselves.
      wake->notify_at(frame_waits ? std::min(next_tick, next_frame) : next_tick);
      std::unique_ptr<dovek_async::Subscription> sent;
      if (!frame_waits) {
        // Subscribing comes first and the second look after it. An event sent between the earlier
        // test and the subscription would otherwise go unnoticed until the tick.
        sent = host.loop().app_events().wake_on_next(host.loop().executor(), wake);
        if (host.loop().app_events().ready()) continue;
      }
      auto op = wake->wait();
      co_await std::move(op);
    }
    if (tick_due) {
      // Counted from now and not from the missed time, so a late tick is not followed by a run of
      // others to catch up.
      next_tick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      if (ctx.session) {
        // A session that is not ready (while it reconnects) would hold the keys back: the count
        // waits for the next tick instead.
        std::optional<
            std::expected<std::vector<dovek_protocol::v1::ShellProcess>, dovek_chat::session::ServerTurnError>>
            listed;
        // The sleep limits how long the listing can hold up the loop. If it wins, listed stays
        // unset; if the listing fails, it holds an error. In both cases the last count stays on
        // screen.
        auto op =
            dovek_async::first_of(dovek_async::into(dovek_chat::session::shell::list_processes(*ctx.session), listed),
                                  dovek_async::sleep_for(std::chrono::seconds(1)));
        co_await std::move(op);
        if (listed && *listed) (void)around.send(ui::ev::BackgroundShellsCounted{(*listed)->size()});
      }
    }
    if (events_due || frame_due) {
      // The events waiting, in order; a bounded burst, so that keys are still read while a
      // stream outruns the screen.
      std::optional<event::AppEvent> next = host.loop().app_events().try_recv();
      // The limit is tested before the next event is received. After the 1,024th event the counter
      // reaches 1,024 and nothing more is taken from the channel, so the following event is not
      // removed and lost.
      for (size_t taken = 0; next; next = ++taken < kBurst ? host.loop().app_events().try_recv() : std::nullopt) {
        // The turn's own model events, most of a stream, are handled in place.
        if (!shown.watch.current() && std::holds_alternative<event::TurnEvent>(*next)) {
          (void)around.send(ui::ev::CommitsHeld{});
          // Calling the handler directly spares these frequent events the coroutine that
          // handle_app_event would create for each one.
          if (auto r = host.loop().handle_turn_app_event(std::move(*next), terminal); !r)
            co_return std::unexpected(r.error());
          continue;
        }
        auto op = handle_app_event(std::move(*next));
        if (auto r = co_await std::move(op); !r) co_return std::unexpected(r.error());
      }
      // The lines the events finished go on screen once a frame, with the frame's draw that
      // follows; those of events taken as they came after a frame wait for the next.
    }
    if (term) {
      // Held lines are written before the key acts, so anything the key writes comes after them.
      if (auto r = host.out().release_commits(terminal); !r) co_return std::unexpected(r.error());
      // A frame time in the past makes the next pass draw at once, so the key's effect is seen
      // without delay.
      next_frame = {};
      dovek_client::frame_pace::set_next_frame(next_frame);
      auto& ev = *term;
      if (std::holds_alternative<input::FocusGained>(ev)) (void)around.send(ui::ev::FocusChanged{true});
      if (std::holds_alternative<input::FocusLost>(ev)) (void)around.send(ui::ev::FocusChanged{false});
      // Mode 0 enables the outcomes that the branches below can run during the turn.
      auto out = route_streaming_event(host, ev, ctx.cancel, 0);
      if (out.kind == StreamingKind::OpenTranscript) {
        {
          // The transcript view reads the terminal itself, so the key reader has to let go of it
          // first.
          auto op = keys.stop();
          co_await std::move(op);
        }
        const auto events_tx = host.loop().app_event_sender();
        ui::OverlayChanges changes(around);
        // The view is handed the event channel, the cancellation and wait_turn, since this loop
        // does none of its own work until the view returns.
        auto op =
            dialogs::pager_host::view_during_turn(shown.overlays, changes, shown.conversation, host.loop().app_events(),
                                                  events_tx, terminal, in, ctx.cancel, wait_turn);
        if (auto r = co_await std::move(op); !r) co_return std::unexpected(r.error());
      } else if (out.kind == StreamingKind::AgentsStage) {
        {
          auto op = keys.stop();
          co_await std::move(op);
        }
        // The stage's room runs it, through its entry in the table.
        if (const auto* command = live_command(out.kind)) {
          // Lets the stage ask whether the turn has ended while it holds the loop; it refers to
          // the local state, which outlives the awaited call.
          auto ended = [&state] { return state->result.has_value(); };
          commands::LiveContext live{
              .session = ctx, .turn = host, .terminal = terminal, .input = in, .turn_ended = ended};
          auto op = command->during_turn.live(out.argument, live);
          if (auto r = co_await std::move(op); !r) co_return std::unexpected(r.error());
        }
      } else if (out.kind == StreamingKind::FastMode) {
        auto op = settings::settings_host::fast(
            settings::settings_host::Parts{host.out(), host.loop(), host.around().state().status}, terminal, ctx,
            out.argument);
        auto r = co_await std::move(op);
        // A failure here ends the loop as a terminal error would, while a successful call may
        // still ask for a dialog, opened on the next line.
        if (!r) co_return std::unexpected(IoError::custom(dovek_fs::io::ErrorKind::Other, r.error()));
        if (*r) (void)around.send(ui::ev::DialogOpened{std::move(**r)});
      } else {
        auto op = live_operation(host, terminal, in, ctx, std::move(out));
        if (auto r = co_await std::move(op); !r) co_return std::unexpected(r.error());
      }
      // An action above may have asked to leave this view. The elapsed time is read before
      // IndicatorFinished is sent, because it is passed on to whoever takes the turn up again.
      if (shown.switching.leaving()) {
        const auto ran = shown.live.working_indicator().elapsed().value_or(std::chrono::steady_clock::duration{});
        (void)around.send(ui::ev::LeftTurnRan{ran});
        (void)around.send(ui::ev::IndicatorFinished{});
        // Left for the other conversation while this one's own turn goes on: it waits, with what it
        // sends meanwhile, to be taken up when this view is shown again.
        if (shown.switching.side_requested() && own_turn && !state->result && ctx.session)
          if (auto own = ctx.session->own(); own.turn)
            (void)around.send(ui::ev::WatchChanged{
                .kind = ui::ev::WatchChanged::Kind::Suspended,
                .left = watched::Watching{ctx.session->server_turn_id(*own.turn), event::cause::Unknown{}, {}, ran}});
        auto op = keys.stop();
        co_await std::move(op);
        // An empty error is returned although the turn may not be over. run_turn tests leaving()
        // first, so this is not taken for a clean end. The task on this side is aborted on the way
        // out.
        co_return std::optional<TurnError>{};
      }
    }
    // The turn may have ended while a key's action was running; leaving here skips one more draw.
    if (state->result) break;
  }
  // Model events of the last burst may still hold their lines, and these go out before the turn's
  // closing is written.
  if (auto r = host.out().release_commits(terminal); !r) co_return std::unexpected(r.error());
  {
    auto op = keys.stop();
    co_await std::move(op);
  }
  (void)around.send(ui::ev::BackgroundShellsCounted{0});
  // Both ways to this point test the result first, so the outer optional is set.
  co_return std::move(*state->result);
}

// Opens the rename dialog and, if a title came with the command, saves it right away. With no
// title the dialog stays open for the user to type one; with no dialog to show, nothing further
// happens.
dovek_async::Async<IoResult> begin_rename(TurnHost& host, Terminal& terminal,
                                          dovek_chat::session::ServerSession& session, std::string title) {
  auto dialog_op = rename::rename_host::rename_dialog_for(host.out(), terminal, session, title);
  auto dialog = co_await std::move(dialog_op);
  if (!dialog) co_return std::unexpected(dialog.error());
  if (!*dialog) co_return IoResult{};
  // Copied out before the dialog state is moved into the event.
  std::string id = (*dialog)->session_id;
  (void)host.around().send(ui::ev::DialogOpened{std::move(**dialog)});
  if (title.empty()) co_return IoResult{};
  auto op = rename(host, terminal, session, std::move(id), std::move(title));
  co_return co_await std::move(op);
}

// The interface is told of success or failure before the report is written. A refused rename
// therefore still returns the result of the write, not an error of its own.
dovek_async::Async<IoResult> rename(TurnHost& host, Terminal& terminal, dovek_chat::session::ServerSession& session,
                                    std::string session_id, std::string title) {
  auto op = rename::rename_host::request_rename(session, std::move(session_id), std::move(title));
  auto saved = co_await std::move(op);
  if (saved) (void)host.around().send(ui::ev::Renamed{});
  else (void)host.around().send(ui::ev::RenameFailed{saved.error()});
  co_return rename::rename_host::report(host.out(), terminal, saved);
}

dovek_async::Async<IoResult> save_status_line(TurnHost& host, Terminal& terminal, dovek_config::paths::Paths paths,
                                              dovek_async::Executor blocking,
                                              dovek_config::status_line::Fields fields) {
  // Paths, executor and fields are handed over to the operation, so it does not depend on the
  // caller's objects while the file is written.
  auto op = status_line::status_line_picker_host::save(std::move(paths), std::move(blocking), std::move(fields));
  auto saved = co_await std::move(op);
  // A new configuration is put into force only if the save returned one; the result line is
  // written to the transcript either way.
  if (saved.config) (void)host.around().send(ui::ev::StatusLineSaved{std::move(*saved.config)});
  (void)host.around().send(ui::ev::GitRefreshed{.force = true});
  co_return host.out().commit(dovek_tui::commit::BlockKind::Notice, {Line::raw(std::move(saved.line))}, terminal);
}

// Runs the turn and then its closing. Three endings are kept apart: leaving the view, which skips
// the closing; a terminal failure, which stops the indicator and is returned; and an ordinary end,
// which goes through finalize. A turn error from the server is part of the ordinary end and is
// shown there.
dovek_async::Async<std::expected<void, std::string>> run_turn(TurnHost& host, Terminal& terminal,
                                                              composer::terminal_input::TerminalInput& in,
                                                              SessionContext& ctx, TurnInput turn) {
  const auto* started = std::get_if<NewTurn>(&turn);
  // Copied before the input is moved into the loop. It stays empty for a followed turn or a
  // compaction, and those get no suggestion afterwards.
  const std::optional<std::string> submitted = started ? std::optional(started->message.id) : std::nullopt;
  auto result_op = turn_loop(host, terminal, in, ctx, std::move(turn));
  auto result = co_await std::move(result_op);
  auto& around = host.around();
  if (around.state().switching.leaving()) {
    if (!result) co_return std::unexpected(result.error().message());
    co_return std::expected<void, std::string>{};
  }
  if (!result) {
    (void)around.send(ui::ev::IndicatorFinished{});
    co_return std::unexpected(result.error().message());
  }
  TurnEnd end;
  // The cancellation is read after the loop, which resets it only at its own start.
  end.cancelled = ctx.cancel.is_cancelled();
  if (*result) end.server_error = dovek_chat::session::error_text(**result);
  auto done = host.ending.finalize(terminal, end);
  (void)around.send(ui::ev::SteeringGivenBack{.drop = false, .pause = true});
  // A suggestion is asked for only after a new message whose turn ended without error or
  // cancellation and whose closing succeeded, and not when the user is about to switch to a side
  // conversation.
  if (submitted && done && !*result && !end.cancelled && !around.state().switching.side_requested() && ctx.session)
    around.suggest_after_turn(*ctx.session, *submitted);
  co_return done;
}

}  // namespace dovek_chat::app::turn::turn_host
