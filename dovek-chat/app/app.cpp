// The App, the chat's loop: it routes the terminal's keys and the application events, applies the
// interface's events to its state and carries out what reaches past the state (the terminal's
// writes, timers, requests to the server), and draws each frame from the state.

#include "dovek-chat/app/app.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-chat/app/composer/backtrack.h"
#include "dovek-chat/app/composer/paste.h"
#include "dovek-chat/app/drawing/render_viewport.h"
#include "dovek-chat/app/mention/search.h"
#include "dovek-chat/app/overloaded.h"
#include "dovek-chat/app/side/side_request.h"
#include "dovek-chat/app/turn/live_activity.h"
#include "dovek-chat/app/voice/voice_host.h"
#include "dovek-chat/app/wake_timers.h"
#include "dovek-chat/session/results.h"
#include "dovek-chat/session/session.h"
#include "dovek-chat/session/turn_event.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/composer/composer_rows.h"
#include "dovek-tui/custom_terminal/insert_history.h"
#include "dovek-tui/display/settings.h"
#include "dovek-tui/scrollback.h"
#include "dovek-tui/skill_mentions.h"
#include "dovek-tui/status/snapshot.h"
#include "dovek-tui/style.h"
#include "dovek-tui/tail.h"
#include "dovek-tui/text/width.h"
#include "env/environment.h"
#include "log/log.h"
#include "project-instructions/context.h"
#include "text/utf8.h"

namespace dovek_chat::app {

// Builds an outcome from one of its kinds. The constraint turns other types away at the call. The
// body stands in this source file, which is why each kind is instantiated by hand below.
template <class T>
requires dialogs::IsAlternativeOf<T, IdleOutcomeVariant>::value IdleOutcome::IdleOutcome(T o) {
  emplace<T>(std::move(o));
}
IdleOutcome::IdleOutcome(const IdleOutcome& other) : IdleOutcomeVariant() {
  built_once::copy<IdleOutcomeVariant>(*this, other);
}
IdleOutcome::IdleOutcome(IdleOutcome&& other) noexcept { built_once::move<IdleOutcomeVariant>(*this, other); }
// Copies into a temporary first and then moves it in, so that a copy that throws leaves this
// outcome as it was.
IdleOutcome& IdleOutcome::operator=(const IdleOutcome& other) {
  if (this != &other) {
    IdleOutcome copied(other);
    *this = std::move(copied);
  }
  return *this;
}
// Moving an outcome onto itself has to be a no-op, hence the address check before the variant is
// touched.
IdleOutcome& IdleOutcome::operator=(IdleOutcome&& other) noexcept {
  if (this != &other) built_once::move<IdleOutcomeVariant>(*this, other);
  return *this;
}
IdleOutcome::~IdleOutcome() = default;

// A kind missing from this list would still compile where it is used and then fail to link.
template IdleOutcome::IdleOutcome(idle::Continue);
template IdleOutcome::IdleOutcome(idle::Quit);
template IdleOutcome::IdleOutcome(idle::Submit);
template IdleOutcome::IdleOutcome(idle::Shell);
template IdleOutcome::IdleOutcome(idle::Slash);
template IdleOutcome::IdleOutcome(idle::CyclePlanMode);
template IdleOutcome::IdleOutcome(idle::ViewTranscript);
template IdleOutcome::IdleOutcome(idle::ExternalEditor);
template IdleOutcome::IdleOutcome(idle::CtrlL);
template IdleOutcome::IdleOutcome(idle::Dialog);
template IdleOutcome::IdleOutcome(idle::PlanDecision);
template IdleOutcome::IdleOutcome(idle::VoiceRequest);
template IdleOutcome::IdleOutcome(idle::WatchedTurn);
// A new kind must be listed above too.
static_assert(std::variant_size_v<IdleOutcomeVariant> == 13);

namespace input = dovek_tui::custom_terminal::input;
namespace mods = input::mods;
using input::KeyCode;

namespace {

bool ctrl(const input::Key& k) { return (k.modifiers & mods::kCtrl) != 0; }
// Matches a letter in either case: for 't' (116) the second comparison is with 84, 'T'. So c must
// be given in lower case. For '/' (47) it compares with 15, which is no printable character, and
// only the first comparison counts.
bool ctrl_char(const input::Key& k, char32_t c) {
  return ctrl(k) && k.code == KeyCode::Char && (k.ch == c || k.ch == c - 32);
}

namespace buf = dovek_tui::custom_terminal::buffer;

std::string trimmed(std::string_view s) { return std::string(dovek_text::trim_white_space(s)); }

Line dim_line(std::string text) { return Line({buf::Span{std::move(text), buf::Style{.add = buf::modifier::kDim}}}); }

// How long a first Esc waits for its second, and how long the hint about undoing stays.
constexpr std::chrono::milliseconds kEscWindow{800};
constexpr std::chrono::milliseconds kUndoHint{3000};

// A text as plain lines, its line ends ("\n", "\r\n") removed.
std::vector<Line> plain_lines(std::string_view text) {
  // Splits at each "\n" and drops one "\r" before it. A final line end adds no empty line, but a
  // text always gives at least one: "a\r\nb\n" becomes "a" and "b", "a\n\n" becomes "a" and an
  // empty line, and "" becomes one empty line.
  std::vector<Line> out;
  size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    auto piece = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    out.push_back(Line::raw(piece));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    if (start == text.size()) break;
  }
  return out;
}

}  // namespace

// The executor is copied into the state's timers first and moved into ex_ last. Members are built
// in the order of their declaration, not of this list, so state_ has to stay declared before ex_,
// or the timers would get a moved-from executor.
App::App(Init init, dovek_async::Executor ex, event::AppEventSender tx, event::AppEventReceiver rx)
    : state_(std::move(init), std::make_unique<drawing::resize_reflow::RuntimeTimers>(ex)),
      turn_(*this, *this, *this),
      events_tx(std::move(tx)),
      events_rx(std::move(rx)),
      ex_(std::make_unique<dovek_async::Executor>(std::move(ex))) {}

App::~App() = default;

dovek_async::Executor App::executor() const { return *ex_; }

// Goes through the event channel instead of committing lines directly, so it needs no terminal and
// can be const. The text enters the transcript when apply_common_event takes the event.
void App::notice(std::string text, bool error) const {
  if (error) (void)events_tx.send(event::ErrorNotice{std::move(text)});
  else (void)events_tx.send(event::NoticeText{std::move(text)});
}

void App::show_timed_hint(uint8_t value, std::chrono::milliseconds duration) {
  (void)send(ui::ev::HintShown{.value = value, .duration = duration});
}

void App::follow_composer_hint() { (void)send(ui::ev::HintFollowsComposer{}); }

// Esc policy: help toggle, shell-mode exit, double Esc. True when the key was consumed.
bool App::esc_consumed(const input::Key& key, std::optional<IdleOutcome>& out) {
  namespace ev = ui::ev;
  const auto& composer = state_.input_area.composer();
  const auto& hints = state_.hints;
  const bool is_question = key.code == KeyCode::Char && key.ch == U'?';
  // While the shortcuts help is up, a key other than a plain '?' closes it and does nothing else.
  // The plain '?' goes on to the toggle below.
  if (hints.shown() == drawing::FooterHints::kShortcutsHelp) {
    if (!is_question || key.modifiers != 0) {
      (void)send(ev::HintShown{drawing::FooterHints::kComposerEmpty});
      return true;
    }
  }
  const bool bare_esc = key.code == KeyCode::Esc && key.modifiers == 0;
  // '?' is the help key only while the composer has no text; otherwise it is an ordinary character
  // and must reach the composer.
  if (is_question && key.modifiers == 0 && composer.buffer().empty() && !state_.live.approval()) {
    (void)send(ev::HintShown{hints.shown() == drawing::FooterHints::kShortcutsHelp
                                 ? drawing::FooterHints::kComposerEmpty
                                 : drawing::FooterHints::kShortcutsHelp});
    return true;
  }
  // An open dialog or question handles Esc itself, so the key is left to the caller. Past this
  // line the key is a bare Esc, and each path below consumes it.
  if (!bare_esc || state_.overlays.dialog() || state_.live.request_user_input()) return false;
  const bool empty = composer.buffer().empty() && composer.attachments().empty();
  // A shell line is abandoned by a single Esc, without the double press an ordinary draft needs.
  // With an attachment the text is no shell line.
  if (composer.buffer().starts_with("!") && composer.attachments().empty()) {
    (void)send(ev::ShellLineAbandoned{});
    follow_composer_hint();
    show_timed_hint(2, kUndoHint);
    return true;
  }
  // With an empty composer a second Esc would open the picker of earlier messages. If there are
  // none, or prompts still wait in the queue, Esc is consumed without arming.
  if (empty && (state_.conversation.earlier_messages().empty() || !state_.input_area.queue().empty())) {
    (void)send(ev::EscapeDisarmed{});
    return true;
  }
  const auto now = std::chrono::steady_clock::now();
  // The second Esc counts only before the deadline and only if the composer is as empty or as full
  // as at the first. With the first at 0 ms, one at 799 ms acts and one at 800 ms arms afresh. The
  // comparison keeps an Esc meant to clear a draft from opening the picker.
  if (const auto& arm = hints.escape_arm(); arm && arm->composer_empty == empty && now < arm->deadline) {
    (void)send(ev::EscapeDisarmed{});
    // The double Esc clears a draft, remembering it so that it can be brought back, or with an
    // empty composer opens the picker of earlier messages.
    if (!empty) {
      (void)send(ev::ComposerCleared{.popups_follow = false, .remember = true});
      follow_composer_hint();
      show_timed_hint(2, kUndoHint);
    } else {
      auto picker = composer::backtrack::earlier_messages_menu(state_.conversation.earlier_messages());
      (void)send(ev::DialogOpened{dialogs::dialog::EarlierMessagePicker{std::move(picker)}});
    }
    (void)out;
    return true;
  }
  (void)send(ev::EscapeArmed{{.deadline = now + kEscWindow, .composer_empty = empty}});
  // The "again" hint is shown for a draft only, where the second press costs text, and not a
  // second time while it is still up.
  if (!empty && hints.shown() != drawing::FooterHints::kEscAgain)
    show_timed_hint(drawing::FooterHints::kEscAgain, kEscWindow);
  return true;
}

// Lets the composer take the key and translates its action into an outcome for the loop. An action
// other than Interrupt, EndOfInput or Submit has already done its work in the state, so the loop
// just continues.
IdleOutcome App::composer_key(const input::Key& key) {
  auto action = *send(ui::ev::ComposerKey{key}).action;
  if (std::holds_alternative<dovek_tui::composer::action::Interrupt>(action)) {
    // An interrupt first throws away what has been typed. It quits only if there was nothing to
    // discard, so with a draft it takes two presses to leave.
    if (send(ui::ev::InputDiscarded{}).taken) {
      show_timed_hint(2, kUndoHint);
      return idle::Continue{};
    }
    return idle::Quit{};
  }
  if (std::holds_alternative<dovek_tui::composer::action::EndOfInput>(action)) return idle::Quit{};
  auto* submit = std::get_if<dovek_tui::composer::action::Submit>(&action);
  if (!submit) return idle::Continue{};
  auto& s = submit->submission;
  // One blank after the "!" is dropped and the rest kept: "! ls" runs "ls", while "!  ls" runs "
  // ls". The line as typed travels beside the command.
  if (s.attachments.empty() && s.text.starts_with("!")) {
    std::string command = s.text.substr(1);
    if (command.starts_with(' ')) command.erase(0, 1);
    return idle::Shell{std::move(command), s.text};
  }
  if (s.attachments.empty() && s.text.starts_with("/")) {
    auto parsed = dovek_tui::slash::SlashCommand::parse_with_skills(s.text, state_.input_area.skill_list());
    using K = dovek_tui::slash::SlashCommand::Kind;
    // Skills, custom commands and unknown names are not run as commands here; they fall through
    // and are submitted as a prompt, just like a line that does not parse.
    if (parsed && parsed->kind != K::Skill && parsed->kind != K::CustomCommand && parsed->kind != K::Unknown)
      return idle::Slash{std::move(*parsed), s.text};
  }
  return idle::Submit{std::move(s)};
}

// Runs the event through the full idle handling and reports a dialog's choice. Other outcomes,
// such as a submission, are dropped, though the state changes made on the way remain.
std::optional<dialogs::DialogAction> App::dialog_choice(const input::Event& ev) {
  auto out = handle_idle_terminal_event(ev);
  if (auto* d = std::get_if<idle::Dialog>(&out)) return std::move(d->action);
  return std::nullopt;
}

// The order of the tests decides who owns a key: voice, then approval, question and plan offer,
// then the dialog, the popups, the suggestion, the Esc policy, the queue and finally the composer.
// Each step returns once it has taken the key, so moving one changes what keys do while several
// things are open.
IdleOutcome App::handle_idle_terminal_event(const input::Event& ev) {
  const auto& input_area = state_.input_area;
  const auto& composer = input_area.composer();
  if (std::holds_alternative<input::FocusGained>(ev)) {
    (void)send(ui::ev::FocusChanged{true});
    return idle::Continue{};
  }
  if (std::holds_alternative<input::FocusLost>(ev)) {
    (void)send(ui::ev::FocusChanged{false});
    return idle::Continue{};
  }
  if (auto* paste = std::get_if<input::Paste>(&ev)) {
    (void)send(ui::ev::EscapeDisarmed{});
    // With a picker or prompt open over the composer the paste is dropped.
    if (state_.overlays.plan_decision() || state_.live.approval() || state_.live.request_user_input())
      return idle::Continue{};
    if (!state_.overlays.dialog()) (void)send(ui::ev::Pasted{paste->text});
    else (void)send(ui::ev::PastedIntoDialog{paste->text});
    return idle::Continue{};
  }
  const auto* keyp = std::get_if<input::Key>(&ev);
  if (!keyp) return idle::Continue{};
  const auto& key = *keyp;
  // Another key between two presses of Esc breaks the pair. Esc itself is left out, as
  // esc_consumed needs the armed state to recognise the second press.
  if (key.code != KeyCode::Esc) (void)send(ui::ev::EscapeDisarmed{});
  // Voice is asked before everything else and returns the keys it does not want.
  if (send(ui::ev::VoiceKey{key}).taken) return idle::Continue{};

  if (state_.live.approval()) {
    (void)send(ui::ev::OverlayKey{key, ui::ev::OverlayKey::Target::Approval});
    return idle::Continue{};
  }
  if (state_.live.request_user_input()) {
    (void)send(ui::ev::OverlayKey{key, ui::ev::OverlayKey::Target::Question});
    return idle::Continue{};
  }
  if (state_.overlays.plan_decision()) {
    (void)send(ui::ev::EscapeDisarmed{});
    (void)send(ui::ev::OverlayKey{key, ui::ev::OverlayKey::Target::PlanOffer});
    return idle::Continue{};
  }
  // Stands before the dialog's routing, so the transcript can be opened over a dialog, but after
  // the approval, question and plan offer, which keep all their keys.
  if (ctrl_char(key, U't')) return idle::ViewTranscript{};
  if (auto out = route_dialog_key(key)) return std::move(*out);
  // Side-conversation keys, with nothing open over the composer.
  const bool popup_open = input_area.popups().slash_popup || input_area.popups().mention_popup;
  const bool slash_key = ctrl_char(key, U'/');
  // Many terminals send the same byte, 0x1F, for Ctrl-/, Ctrl-_ and Ctrl-7, so the latter two
  // stand in for the first. They count only where a side conversation exists or is shown, whereas
  // Ctrl-/ itself can also ask for the switch without one.
  const bool alt_slash = ctrl(key) && key.code == KeyCode::Char && (key.ch == U'_' || key.ch == U'7');
  if (!popup_open && (slash_key || (alt_slash && (state_.switching.side_exists() || state_.switching.is_side())))) {
    (void)send(ui::ev::SideRequested{side::SideRequest{side::SideRequest::Kind::Switch, std::nullopt}});
    return idle::Continue{};
  }
  // Must come before the composer sees the key: its interrupt on an empty draft would quit the
  // chat instead of closing the side conversation. With text in the composer Ctrl-C goes on and
  // discards that.
  if (state_.switching.is_side() && ctrl_char(key, U'c') && composer.buffer().empty()) {
    (void)send(ui::ev::SideRequested{side::SideRequest{side::SideRequest::Kind::Close, std::nullopt}});
    return idle::Continue{};
  }
  if (ctrl_char(key, U'o')) return idle::ExternalEditor{};

  // An open popup takes its keys first; the others go on to the composer.
  if (input_area.popups().slash_popup || input_area.popups().mention_popup) {
    // No outcome means that the popup did not want the key, which then runs through the remaining
    // steps as if no popup were open.
    if (auto out = popup_outcome(*send(ui::ev::PopupKey{key}).popup)) {
      (void)send(ui::ev::EscapeDisarmed{});
      return std::move(*out);
    }
  }

  // The follow-up suggestion.
  const bool plain = key.modifiers == 0;
  // Has to come before the Esc policy, which consumes a bare Esc over an empty composer and would
  // leave the suggestion standing.
  if (plain && (key.code == KeyCode::Tab || key.code == KeyCode::Esc) && suggestion_keys_live()) {
    const auto& pending = composer.pending_suggestion();
    if (pending && !pending->token.is_cancelled()) {
      // Esc dismisses it whether its request still runs or its text already shows.
      if (key.code == KeyCode::Esc) {
        (void)send(ui::ev::SuggestionDropped{});
        (void)send(ui::ev::EscapeDisarmed{});
        return idle::Continue{};
      }
      // Tab accepts only a text that has arrived. While the request is still running, Tab falls
      // through to the steps below.
      if (key.code == KeyCode::Tab && pending->text) {
        (void)send(ui::ev::SuggestionAccepted{});
        (void)send(ui::ev::EscapeDisarmed{});
        follow_composer_hint();
        return idle::Continue{};
      }
    }
  }

  std::optional<IdleOutcome> out;
  if (esc_consumed(key, out)) return out ? std::move(*out) : IdleOutcome{idle::Continue{}};

  // Queue keys.
  if (plain && composer.buffer().empty() && composer.attachments().empty()) {
    // Enter on an empty composer has nothing to submit, so it serves to let a paused queue run
    // again.
    if (key.code == KeyCode::Enter && input_area.queue().paused) {
      (void)send(ui::ev::QueuePaused{false});
      return idle::Continue{};
    }
    // The event is sent only for Up, as the key is tested first; sending it has the effect of
    // taking a queued prompt back. With nothing to take back, Up goes on to the composer.
    if (key.code == KeyCode::Up && send(ui::ev::InputTakenBack{.prompts_only = true}).taken) {
      follow_composer_hint();
      return idle::Continue{};
    }
  }
  if (ctrl_char(key, U'l')) {
    (void)send(ui::ev::EscapeDisarmed{});
    // Over something that covers the composer the key is swallowed: it neither reaches the loop as
    // CtrlL nor falls through to the composer.
    const bool covered = state_.live.approval() || state_.overlays.plan_decision() || input_area.popups().slash_popup ||
                         input_area.popups().mention_popup;
    return covered ? IdleOutcome{idle::Continue{}} : IdleOutcome{idle::CtrlL{}};
  }
  // With a popup open Shift-Tab is the popup's, which leaves it to the composer.
  if (key.code == KeyCode::BackTab && !input_area.popups().slash_popup && !input_area.popups().mention_popup) {
    (void)send(ui::ev::EscapeDisarmed{});
    return idle::CyclePlanMode{};
  }
  // In an empty composer the cursor cannot move left, so the key opens the agents as if "/agents"
  // had been typed.
  if (plain && key.code == KeyCode::Left && composer.buffer().empty() && composer.attachments().empty())
    return idle::Slash{dovek_tui::slash::SlashCommand{dovek_tui::slash::SlashCommand::Kind::Agents}, "/agents"};

  // The hint's generation, the cursor and the text's size are noted first, because the composer's
  // handling of the key may change all three and the checks below compare before with after.
  const uint64_t generation = state_.hints.generation();
  const size_t cursor_before = composer.cursor(), size_before = composer.buffer().size();
  auto result = composer_key(key);
  // The hint goes back to following the composer unless this very key put up the undo hint. Both
  // halves are needed: an undo hint left from an earlier key has the old generation and gives way.
  if (!(state_.hints.generation() != generation && state_.hints.shown() == drawing::FooterHints::kUndoClear))
    follow_composer_hint();
  // The popups are worked out again only if the key changed something they depend on, measured
  // against the cursor and size from before.
  if (!input_area.popups().unchanged_by_typing(composer, cursor_before, size_before))
    (void)send(ui::ev::PopupsFollowComposer{});
  return result;
}

// Starts the screen and the transcript afresh, with the banner on top if there is one. The banner
// and the target height are taken before anything is cleared.
IoResult App::reset_transcript(Terminal& terminal) {
  const uint16_t width = terminal.viewport_area().width;
  auto banner = state_.screen.banner_lines(width);
  const uint16_t target = target_height(width);
  // The terminal is cleared first: if that fails, the transcript in the state is still whole.
  if (auto r = dovek_tui::custom_terminal::terminal::clear_screen_and_scrollback_synchronized(terminal); !r) return r;
  (void)send(ui::ev::TranscriptCleared{});
  if (banner.empty()) return {};
  return write_history(send(ui::ev::Committed{{.kind = BlockKind::Banner, .lines = std::move(banner)}}).write, target,
                       terminal);
}

// Adds a block to the transcript and writes what the state hands back. The target height is
// measured before the block goes in. Measuring builds a whole frame, which is spared while lines
// are being held.
IoResult App::commit(BlockKind kind, std::vector<Line> lines, Terminal& terminal) {
  const uint16_t target = state_.conversation.transcript().holding ? 0 : target_height(terminal.viewport_area().width);
  return write_history(send(ui::ev::Committed{{.kind = kind, .lines = std::move(lines)}}).write, target, terminal);
}

// A reply without a write leaves the terminal untouched, so callers can pass on whatever the state
// answered without checking it.
IoResult App::write_history(std::optional<dovek_tui::app::viewport::HistoryWrite> write, uint16_t target,
                            Terminal& terminal) {
  if (!write) return {};
  return dovek_tui::app::viewport::write_history_lines(terminal, std::move(*write), target);
}

// Writes out held lines without drawing a frame, for the moments when a burst ends but no draw
// follows by itself. If nothing was held the height is not even measured.
IoResult App::release_commits(Terminal& terminal) {
  auto released = send(ui::ev::CommitsReleased{});
  if (!released.taken) return {};
  return write_history(std::move(released.write), target_height(terminal.viewport_area().width), terminal);
}

IoResult App::commit_user_message(const dovek_tui::composer::Submission& submission, std::string id,
                                  Terminal& terminal) {
  // Taken before the commit, which appends the message's lines: together with the size afterwards
  // it marks the lines that belong to this message, for the picker of earlier messages. If the
  // write fails, the message is not added there.
  const size_t start = state_.conversation.transcript().lines.size();
  auto lines = dovek_tui::tail::user_submit_lines_with_skill_mentions(submission.text, {});
  if (auto r = commit(BlockKind::UserMessage, std::move(lines), terminal); !r) return r;
  (void)send(ui::ev::EarlierMessageAdded{dialogs::EarlierMessage{submission.text, std::move(id),
                                                                 state_.conversation.message_start(start),
                                                                 state_.conversation.transcript().lines.size()}});
  return {};
}

// Handles the events that mean the same whether or not a turn runs. handled says whether the event
// was known, and is separate from the result, which reports a failure to write to the terminal: a
// known event may still return an error.
IoResult App::apply_common_event(event::AppEvent& ev, Terminal& terminal, bool& handled) {
  handled = true;
  if (auto* n = std::get_if<event::NoticeText>(&ev)) return commit(BlockKind::Notice, plain_lines(n->text), terminal);
  if (auto* n = std::get_if<event::ToolNotice>(&ev)) return commit(BlockKind::Notice, plain_lines(n->text), terminal);
  if (auto* n = std::get_if<event::ErrorNotice>(&ev)) {
    auto lines = plain_lines(n->text);
    for (auto& l : lines)
      l.style.fg = dovek_tui::custom_terminal::buffer::Color{dovek_tui::custom_terminal::buffer::Named::Red};
    return commit(BlockKind::Notice, std::move(lines), terminal);
  }
  if (auto* n = std::get_if<event::UpdateNotice>(&ev)) return commit(BlockKind::Notice, {Line::raw(n->text)}, terminal);
  if (auto* h = std::get_if<event::HintExpired>(&ev)) {
    (void)send(*h);
    return {};
  }
  if (auto* r = std::get_if<event::TranscriptRepaint>(&ev)) {
    // The state decides whether the repaint is still wanted; an event that it does not take leaves
    // the screen alone.
    if (send(*r).taken) return drawing::repaint_transcript(state_.conversation.transcript().lines, terminal);
    return {};
  }
  if (auto* s = std::get_if<event::SteerApplied>(&ev)) {
    // An acceptance that names another input, or arrives when none is being steered in, is
    // ignored. The check also lets steering_accepted rely on there being an input to take.
    if (!state_.live.steering() || state_.live.steering()->id != s->input_id) return {};
    return steering_accepted(terminal);
  }
  if (auto* s = std::get_if<event::SteerOutcome>(&ev)) {
    if (state_.live.steering() && state_.live.steering()->id == s->input_id)
      finish_steering_input(s->retained, s->turn_stopped);
    return {};
  }
  if (auto* a = std::get_if<event::Approval>(&ev)) {
    // Prompts are laid out two columns narrower than the viewport: 80 gives 78. At a width of 2 or
    // less the full width is kept, as the subtraction would leave nothing or wrap around.
    const uint16_t w = terminal.viewport_area().width;
    (void)send(ui::ev::ApprovalAsked{*a, w > 2 ? static_cast<uint16_t>(w - 2) : w});
    return {};
  }
  if (auto* u = std::get_if<event::UserInput>(&ev)) {
    const uint16_t w = terminal.viewport_area().width;
    (void)send(ui::ev::UserInputAsked{*u, w > 2 ? static_cast<uint16_t>(w - 2) : w});
    return {};
  }
  if (std::holds_alternative<event::PromptWithdrawn>(ev)) {
    (void)send(ui::ev::PromptsWithdrawn{});
    return {};
  }
  if (auto* s = std::get_if<event::PromptSuggestion>(&ev)) {
    (void)send(std::move(*s));
    return {};
  }
  if (std::holds_alternative<event::SuggestionWithdrawn>(ev)) {
    (void)send(ui::ev::SuggestionDropped{});
    return {};
  }
  if (auto* a = std::get_if<event::Agents>(&ev)) return apply_agent_event(a->update, terminal);
  if (auto* b = std::get_if<event::BackgroundDone>(&ev)) return apply_background_done(*b, terminal);
  if (auto* v = std::get_if<event::VoiceEvent>(&ev))
    return voice::voice_host::apply_update(state_, *this, *this, *v, terminal);
  if (auto* p = std::get_if<event::ProjectInstructions>(&ev)) return apply_project_update(*p, terminal);
  if (auto* w = std::get_if<event::WholeToolResult>(&ev)) {
    (void)send(std::move(*w));
    return {};
  }
  if (auto* c = std::get_if<sign_in::AccountChanged>(&ev)) {
    (void)send(ui::ev::SignInDeferred{std::move(c->success)});
    return {};
  }
  if (auto* h = std::get_if<event::SessionSettingsHeard>(&ev)) {
    if (h->settings) heard_session_settings(*h->settings);
    return {};
  }
  if (auto* d = std::get_if<event::StatusLookupDone>(&ev)) {
    // The lookup's result travels as a function and is run here, on the App's loop, so the status
    // line is not touched from the task that did the lookup.
    if (d->accept) d->accept();
    return {};
  }
  if (auto* m = std::get_if<event::MentionEntries>(&ev)) {
    (void)send(std::move(*m));
    return {};
  }
  // A wake-up carries nothing to apply; its purpose is that an event arrives at all.
  if (std::holds_alternative<event::Wake>(ev)) return {};
  // Only a loop that hosts the dialog serves it; one that reaches the App here ran none.
  if (auto* d = std::get_if<sign_in::AccountDialogRequest>(&ev)) {
    d->reply.send(std::nullopt);
    return {};
  }
  handled = false;
  return {};
}

IoResult App::apply_agent_event(const event::AgentsUpdate& update, Terminal& terminal) {
  namespace au = dovek_chat::app::event::agents_update;
  if (const auto* snap = std::get_if<au::Snapshot>(&update)) {
    // The state answers with a notice only when the change is worth a line in the transcript. A
    // negative agent state is raised to 0 first, since a cast of -1 to uint32_t would give
    // 4294967295.
    auto text = send(ui::ev::AgentChanged{{.id = snap->agent.id,
                                           .name = snap->agent.task_name,
                                           .sequence = snap->agent.sequence,
                                           .state = static_cast<uint32_t>(std::max(snap->agent.state, 0))}})
                    .notice;
    if (text) return commit(BlockKind::Notice, {Line::raw(*text)}, terminal);
    return {};
  }
  if (const auto* pending = std::get_if<au::Pending>(&update)) {
    (void)send(ui::ev::AgentsPending{pending->pending});
    return {};
  }
  if (std::holds_alternative<au::Cleared>(update)) {
    (void)send(ui::ev::AgentsCleared{});
    return {};
  }
  // Message is the one kind left at this point. A further kind of update has to be tested for
  // above, or std::get throws here.
  const auto& m = std::get<au::Message>(update);
  (void)send(ui::ev::AgentsPending{m.pending});
  std::vector<Line> block;
  block.push_back(Line({dovek_tui::custom_terminal::buffer::Span{
      "agent " + m.message.from + " → /root", {.add = dovek_tui::custom_terminal::buffer::modifier::kBold}}}));
  // An empty message has no lines to show.
  if (!m.message.text.empty())
    for (auto& l : plain_lines(m.message.text)) block.push_back(std::move(l));
  block.push_back(Line({dovek_tui::custom_terminal::buffer::Span{
      "queued for the root agent", {.add = dovek_tui::custom_terminal::buffer::modifier::kDim}}}));
  return commit(BlockKind::Notice, std::move(block), terminal);
}

void App::heard_session_settings(const dovek_tui::display::settings::SessionSettings& heard) {
  (void)send(ui::ev::SessionSettingsHeard{heard});
}

void App::set_displayed_mode(dovek_protocol::v1::SessionMode mode) {
  (void)send(ui::ev::PlanModeShown{mode == dovek_protocol::v1::SessionMode::Plan});
}

void App::apply(InterfaceChange what) {
  // Each change is passed on as an interface event, so every alternative of InterfaceChange must
  // also be one that ui::Event accepts.
  std::visit([this](auto change) { (void)send(change); }, what);
}

ui::Reply App::send(ui::Event event) {
  // The duration is read out now, because the event is moved into ui::apply below and the pointer
  // must not be used after that.
  const auto* hint = std::get_if<ui::ev::HintShown>(&event);
  const std::optional<std::chrono::milliseconds> expires = hint ? hint->duration : std::nullopt;
  auto reply = ui::apply(state_, std::move(event));
  // The hint's expiry, which leaves a later hint alone.
  if (expires) {
    auto tx = events_tx;
    // The timer carries the generation the hint was given when it was applied. On expiry that
    // number comes back as an event through the channel, so the hint is taken down by the loop and
    // not by the timer's task.
    dovek_async::detach(*ex_, footer_state::expire_hint(*expires, reply.generation,
                                                        [tx](uint64_t g) { (void)tx.send(event::HintExpired{g}); }));
  }
  return reply;
}

IoResult App::handle_idle_app_event(event::AppEvent ev, Terminal& terminal) {
  (void)send(ui::ev::WithdrawnApprovalClosed{});
  // Events of a watched turn may be kept by the state at this step; only what it hands back is
  // applied to this view.
  auto routed = std::move(send(ui::ev::WatchRouted{std::move(ev)}).routed);
  if (!routed) return {};
  bool handled = false;
  return apply_common_event(*routed, terminal, handled);
}

IoResult App::steering_accepted(Terminal& terminal) {
  auto input = *send(ui::ev::SteeringTaken{}).steering;
  // What has streamed so far is committed before the user's message, so the transcript keeps the
  // order in which things were said.
  if (auto r = commit_tail_units(send(ui::ev::TailFinished{}).units, terminal); !r) return r;
  state_.input_area.record_input_history(input.submission.text);
  // An input without lines prepared for display is shown the way a submitted message is; otherwise
  // its prepared lines are committed as they are.
  if (input.echo.empty()) return commit_user_message(input.submission, input.id, terminal);
  // Counted only now: the streamed text committed above has moved the end of the transcript, and
  // an earlier count would place the message's start too high.
  const size_t start = state_.conversation.transcript().lines.size();
  if (auto r = commit(BlockKind::UserMessage, std::move(input.echo), terminal); !r) return r;
  (void)send(ui::ev::EarlierMessageAdded{dialogs::EarlierMessage{input.submission.text, input.id,
                                                                 state_.conversation.message_start(start),
                                                                 state_.conversation.transcript().lines.size()}});
  return {};
}

void App::finish_steering_input(bool drop, bool pause) {
  (void)send(ui::ev::SteeringGivenBack{.drop = drop, .pause = pause});
}

void App::restore_side_question(const std::optional<std::string>& question) {
  (void)send(ui::ev::ComposerTextSet{side::side_request::question_line(question)});
}

// Puts the chat's view back after something else has used the screen. A reflow still pending is
// cancelled first, as the whole transcript is repainted here anyway. The view is marked as
// restored only once the repaint has succeeded, and the frame comes last, below the transcript.
IoResult App::restore_view(Terminal& terminal) {
  (void)send(ui::ev::ReflowCancelled{});
  if (auto r = dovek_tui::custom_terminal::terminal::clear_screen_and_scrollback_synchronized(terminal); !r) return r;
  if (auto r = drawing::repaint_transcript(state_.conversation.transcript().lines, terminal); !r) return r;
  (void)send(ui::ev::ViewRestored{});
  return draw(terminal);
}

void App::restore_draft(composer::session_draft::Draft draft) { (void)send(ui::ev::DraftRestored{std::move(draft)}); }

composer::session_draft::Draft App::take_draft() { return std::move(*send(ui::ev::DraftTaken{}).draft); }

// No value means that no dialog took the key and the caller should go on with it. A key that was
// taken without a choice gives Continue, so it cannot reach the composer behind the dialog.
std::optional<IdleOutcome> App::route_dialog_key(const dovek_tui::custom_terminal::input::Key& key) {
  auto reply = send(ui::ev::OverlayKey{key, ui::ev::OverlayKey::Target::Dialog});
  if (!reply.taken) return std::nullopt;
  if (reply.dialog) return idle::Dialog{std::move(*reply.dialog)};
  return idle::Continue{};
}

void App::set_blocking(dovek_async::Executor blocking) {
  // Stored before the search is registered, since the callback dereferences it. The callback also
  // holds this App and must not be called after the App is gone.
  blocking_ = std::make_unique<dovek_async::Executor>(std::move(blocking));
  (void)send(ui::ev::MentionSearchSet{[this] {
    // The walk runs on the blocking executor, and its entries come back as an event, which keeps
    // changes to the state on the loop.
    composer::popups::walk_in_background(*blocking_, state_.status.workspace_root(),
                                         [tx = events_tx](std::vector<mention::search::Entry> entries) {
                                           (void)tx.send(event::MentionEntries{std::move(entries)});
                                         });
  }});
}

// Translates a popup's answer. NotMine gives no value, and the key is then offered elsewhere. A
// chosen slash command is returned to be run, and everything else the popup did is already in the
// state.
std::optional<IdleOutcome> App::popup_outcome(composer::popups::KeyResult r) {
  using K = composer::popups::KeyResult::Kind;
  if (r.kind == K::NotMine) return std::nullopt;
  follow_composer_hint();
  if (r.kind == K::Slash && r.command) return idle::Slash{std::move(*r.command), std::move(r.typed)};
  return idle::Continue{};
}

// Offers the key to the slash popup alone and then to the composer, passing by the other steps of
// handle_idle_terminal_event.
IdleOutcome App::slash_popup_key(const dovek_tui::custom_terminal::input::Key& key) {
  auto out = popup_outcome(*send(ui::ev::SlashPopupKey{key}).popup);
  if (out) return std::move(*out);
  return composer_key(key);
}

IdleOutcome App::mention_popup_key(const dovek_tui::custom_terminal::input::Key& key) {
  auto out = popup_outcome(*send(ui::ev::MentionPopupKey{key}).popup);
  if (out) return std::move(*out);
  return composer_key(key);
}

// Takes in the project's instructions once they have been found. The state and the status line
// always learn of them; lines are written only if there is a banner, it still owed its context
// lines, and the update asks for it through flag.
IoResult App::apply_project_update(const event::ProjectInstructions& update, Terminal& terminal) {
  if (!update.context) return {};
  (void)send(ui::ev::ProjectFound{update.context});
  const auto& found = *update.context;
  state_.status.update_status_project(state_.input_area.history_path().parent_path());
  const auto* banner = state_.screen.banner();
  if (!banner) return {};
  const auto home = dovek_env::Environment::capture().home();
  std::vector<dovek_tui::startup_banner::context::InstructionSource> sources;
  for (const auto& s : found.sources) sources.push_back({.path = s.path, .partial = s.truncated});
  const bool owed = send(ui::ev::BannerContextFound{dovek_tui::startup_banner::ContextSources::make(
                             sources, found.block_truncated, state_.status.workspace_root(), home)})
                        .taken;
  if (!owed || !update.flag) return {};
  // Before the first frame the viewport may have no width yet; the terminal's own size is used
  // then. If that cannot be read either, the width stays 0.
  uint16_t width = terminal.viewport_area().width;
  if (width == 0)
    if (auto size = terminal.size()) width = size->width;
  auto lines = banner->context_lines(width);
  while (!lines.empty() && lines.back().spans.empty()) lines.pop_back();
  if (lines.empty()) return {};
  // Trailing blank lines were stripped and an empty rest returned above, so this block always ends
  // in a line with content.
  return commit(BlockKind::Banner, std::move(lines), terminal);
}

void App::initialize_status_line(std::shared_ptr<dovek_chat::session::ServerSession> session,
                                 const StatusLineLoad& load,
                                 std::shared_ptr<const models::model_catalogue::ModelCatalogue> models) {
  // Only the first call sets up the host; later ones change nothing, so it may be called again
  // freely.
  if (state_.status.status_line()) return;
  namespace slh = dovek_chat::app::status_line::status_line_host;
  // The host is made after its lookups, which answer to it through this slot.
  auto slot = std::make_shared<std::weak_ptr<slh::StatusLineHost>>();
  auto tx = events_tx;
  // This local send hides the member of the same name within the function, which is why the member
  // is called as App::send further down.
  auto send = [tx, slot](slh::StatusLookup lookup) {
    return tx.send(event::StatusLookupDone{[slot, lookup = std::move(lookup)]() mutable {
      // The slot holds a weak pointer: a lookup that finishes after the host is gone is dropped,
      // and the lookups do not keep alive the host that owns them.
      if (auto host = slot->lock()) host->accept_status_lookup(std::move(lookup));
    }});
  };
  slh::TaskLookupsConfig config{.executor = ex_.get(),
                                .env = dovek_env::Environment::capture(),
                                .send = send,
                                .ask_session = slh::session_asker(
                                    ex_.get(), std::move(session), send,
                                    models::model_catalogue::ModelCatalogue::context_window_lookup(std::move(models))),
                                .wake = [tx] { (void)tx.send(event::Wake{}); }};
  (void)App::send(ui::ev::StatusLineStarted{std::make_shared<slh::StatusLineHost>(
      slh::task_lookups(std::move(config)), state_.status.workspace_root().string())});
  const auto& status_line = state_.status.status_line();
  *slot = status_line;
  // Initialised only after the slot has been filled, so that a lookup started here finds its host
  // when it answers.
  status_line->initialize(load, [this](std::string text) { notice(std::move(text)); });
  // The project may have been reported before the first frame.
  state_.status.update_status_project(state_.input_area.history_path().parent_path());
}

dovek_tui::status_line::StatusLineState App::status_line_state() const { return state_.status.line_state(); }

// True only when nothing else could claim Tab or Esc and a suggestion would make sense: the main
// conversation, in a focused terminal, idle, with an empty composer and queue and nothing open
// over it. Drawing uses the same test, so the suggestion is visible exactly while its keys work.
bool App::suggestion_keys_live() const {
  return !state_.switching.is_side() && state_.screen.focused() && state_.input_area.composer().buffer().empty() &&
         state_.input_area.composer().attachments().empty() && !state_.live.turn_running() &&
         state_.input_area.queue().empty() && !state_.live.steering() && !state_.live.approval() &&
         !state_.live.request_user_input() && !state_.overlays.dialog() && !state_.overlays.plan_decision() &&
         !state_.input_area.popups().slash_popup && !state_.input_area.popups().mention_popup &&
         state_.hints.shown() != drawing::FooterHints::kShortcutsHelp;
}

void App::suggest_after_turn(dovek_chat::session::ServerSession& session, const std::string& submitted_message_id) {
  const auto& settings = state_.status.settings();
  // Without known settings, or with a backend outside the range from Unspecified to Velmora, both
  // included, no suggestion is asked for.
  if (!settings || settings->backend < dovek_protocol::v1::Backend::Unspecified ||
      settings->backend > dovek_protocol::v1::Backend::Velmora)
    return;
  if (!suggestion_keys_live()) return;
  // Read afresh each time, so that a change to the file counts from the next turn on.
  const auto& wanted = state_.input_area.prompt_suggestions();
  if (!wanted || !wanted()) return;
  // A copy of the Ready state is taken out of the callback, so that nothing refers to the
  // session's readiness once the callback has returned. A session that is not ready gets no
  // request.
  auto ready =
      session.ready().with([](const dovek_chat::session::Readiness& r) -> std::optional<dovek_chat::session::Ready> {
        if (const auto* open = std::get_if<dovek_chat::session::Ready>(&r)) return *open;
        return std::nullopt;
      });
  if (!ready) return;
  const std::string turn_id = session.server_turn_id(submitted_message_id);
  const uint64_t request_id = session.next_suggestion_request();
  dovek_client::cancel::Cancellation cancel;
  // The request runs by itself and reports through the event channel. It shares its identifiers
  // and its cancellation with the pending suggestion stored below: the identifiers let the answer
  // be matched to it, and cancelling through the token reaches the request.
  dovek_async::detach(*ex_, dovek_chat::session::results::suggestion({.thread_id = ready->thread_id,
                                                                      .session_id = ready->session_id,
                                                                      .turn_id = turn_id,
                                                                      .request_id = static_cast<int64_t>(request_id),
                                                                      .client = ready->client,
                                                                      .cancel = cancel,
                                                                      .events = events_tx}));
  (void)send(ui::ev::SuggestionAwaited{dovek_tui::composer::PendingSuggestion{
      .session_id = ready->session_id,
      .turn_id = turn_id,
      .request_id = request_id,
      .text = std::nullopt,
      .token = {.cancel = [cancel] { cancel.cancel(); }, .is_cancelled = [cancel] { return cancel.is_cancelled(); }}}});
}

void App::show_stage_hint_until(std::chrono::steady_clock::time_point deadline) {
  // A deadline that has already passed shows nothing, which also avoids starting a timer for it.
  if (deadline <= std::chrono::steady_clock::now()) return;
  (void)send(ui::ev::StageHintShown{deadline});
  auto tx = events_tx;
  // Nothing else need happen when the hint's time is up, so a wake-up is sent at the deadline to
  // make the loop go round once more.
  dovek_async::detach(*ex_, stage::wake_at(deadline, [tx] { (void)tx.send(event::Wake{}); }));
}

bool App::stage_hint_shown() const { return state_.hints.stage_shown(); }

// A suggestion belongs to the pause between turns, so it is dropped before the new turn begins.
void App::start_turn() {
  (void)send(ui::ev::SuggestionDropped{});
  (void)send(ui::ev::TurnBegun{.executor = *ex_, .events = events_tx});
}

IoResult App::apply_route_outcome(turn::RouteOutcome outcome, Terminal& terminal) {
  // Writes to the transcript what routing a model event produced. The last handler takes every
  // alternative not named before it and writes nothing, so a new kind of outcome that has
  // something to show needs its own handler.
  return std::visit(
      Overloaded{
          [&](turn::route::PlanLines& p) -> IoResult {
            (void)send(ui::ev::IndicatorDetails{std::nullopt});
            return commit(BlockKind::Plan, std::move(p.lines), terminal);
          },
          [&](turn::route::TailUnits& t) -> IoResult { return commit_tail_units(std::move(t.units), terminal); },
          [&](turn::route::PlanProgress& p) -> IoResult {
            // Details of nothing but white space clear the indicator's details instead of showing
            // a blank.
            auto d = trimmed(p.details);
            (void)send(ui::ev::IndicatorDetails{d.empty() ? std::nullopt : std::optional<std::string>(d)});
            return commit(BlockKind::PlanProgress, std::move(p.lines), terminal);
          },
          [&](turn::route::Notice& n) -> IoResult { return commit(BlockKind::Notice, {std::move(n.line)}, terminal); },
          [&](turn::route::CompactionDone& c) -> IoResult {
            (void)send(ui::ev::Compacted{dovek_protocol::v1::CompactionTrigger{c.trigger} ==
                                         dovek_protocol::v1::CompactionTrigger::Auto});
            return commit(BlockKind::Notice, {dovek_tui::style::compaction_line(c.trigger)}, terminal);
          },
          [&](auto&) -> IoResult { return {}; },
      },
      outcome);
}

IoResult App::commit_tail_units(std::vector<dovek_tui::commit::TailUnit> units, Terminal& terminal) {
  for (auto& u : units) {
    // Assistant text that follows tool output is set off by a dim rule, committed as a block of
    // its own before the text. The rule's commit may change the viewport, so the height for the
    // text is measured after it and again for each unit.
    if (u.kind == BlockKind::AssistantAfterTools)
      if (auto r = commit(BlockKind::Notice, {dim_line("─")}, terminal); !r) return r;
    // Held lines are placed when they are inserted: no viewport height is needed before.
    const uint16_t target =
        state_.conversation.transcript().holding ? 0 : target_height(terminal.viewport_area().width);
    if (auto r = write_history(send(ui::ev::Committed{std::move(u)}).write, target, terminal); !r) return r;
  }
  return {};
}

IoResult App::handle_turn_app_event(event::AppEvent routed, Terminal& terminal) {
  // While the chat's own turn runs, unwrapped model events and questions are that turn's: a
  // watched turn's come wrapped, and taking them for the newest watched turn would move the own
  // reply behind it.
  const bool own_turns = !state_.watch.current() && (std::holds_alternative<event::TurnEvent>(routed) ||
                                                     std::holds_alternative<event::UserInput>(routed));
  // Own events bypass the watch routing altogether; the rest go through it and may be kept there,
  // in which case there is nothing left to do for this view.
  std::optional<event::AppEvent> kept =
      own_turns ? std::optional(std::move(routed)) : std::move(send(ui::ev::WatchRouted{std::move(routed)}).routed);
  if (!kept) return {};
  auto& event = *kept;
  if (auto* m = std::get_if<event::TurnEvent>(&event)) {
    if (!m->event) return {};
    return apply_route_outcome(std::move(*send(ui::ev::ModelEventRouted{m->event}).route), terminal);
  }
  // During a turn a wake-up also moves the streamed text on. It then passes through the common
  // handling, which has nothing more to do for it.
  if (std::holds_alternative<event::Wake>(event)) (void)send(ui::ev::StreamingTick{});
  bool handled = false;
  return apply_common_event(event, terminal, handled);
}

// The finished work's label is updated even when there is no message; a message is also committed
// as a notice.
IoResult App::apply_background_done(const event::BackgroundDone& done, Terminal& terminal) {
  (void)send(ui::ev::BackgroundUpdated{done.key, done.label});
  if (!done.message) return {};
  return commit(BlockKind::Notice, {Line::raw(*done.message)}, terminal);
}

}  // namespace dovek_chat::app

// One frame: the interface state gathered for the viewport renderer.

namespace dovek_chat::app::drawing {

namespace buf = dovek_tui::custom_terminal::buffer;

namespace {

// What a side conversation's footer says of the main one.
render::MainState main_state(const dovek_chat::session::ServerSession* main) {
  // The order is one of urgency: an approval hides a question, and either hides that the turn is
  // running, since the user has to act on them. Without a main session there is nothing to ask.
  if (!main) return render::MainState::Unavailable;
  const auto a = main->activity_now();
  if (!a.approvals.empty()) return render::MainState::NeedsApproval;
  if (!a.questions.empty()) return render::MainState::NeedsInput;
  return a.turn_running ? render::MainState::Running : render::MainState::Idle;
}

// Like the panes that follow, a thin view that refers to the overlay in the interface state and
// does not own it. The overlay has to stay in place for as long as the frame is in use.
struct ApprovalPane final : render::PaneView {
  const dovek_tui::approval::overlay::ApprovalOverlay& o;
  explicit ApprovalPane(const dovek_tui::approval::overlay::ApprovalOverlay& o) : o(o) {}
  uint16_t height(uint16_t) const override { return o.height(); }
  void render(buf::Buffer& b, const buf::Rect& r) const override { o.render(r, b); }
};

struct PlanPane final : render::PaneView {
  const dovek_tui::plan_decision::overlay::PlanDecisionOverlay& o;
  explicit PlanPane(const dovek_tui::plan_decision::overlay::PlanDecisionOverlay& o) : o(o) {}
  uint16_t height(uint16_t) const override {
    // The text, one row for each option and four more rows, capped at 20: 5 lines with 3 options
    // take 12 rows, 30 lines take 20.
    return static_cast<uint16_t>(std::min<size_t>(o.lines().size() + o.options().items.size() + 4, 20));
  }
  void render(buf::Buffer& b, const buf::Rect& r) const override { o.render(r, b); }
};

struct DialogPane final : render::PaneView {
  const dialogs::ActivePicker& d;
  // Held by value, as the frame passes in a temporary, whereas the picker itself is only referred
  // to.
  dovek_tui::status_line::StatusLineState state;
  DialogPane(const dialogs::ActivePicker& d, dovek_tui::status_line::StatusLineState s) : d(d), state(std::move(s)) {}
  uint16_t height(uint16_t width) const override { return dialogs::dialog_height(d, width); }
  void render(buf::Buffer& b, const buf::Rect& r) const override { dialogs::render_overlay(d, r, b, state); }
};

struct UserInputPane final : render::PaneView {
  const dovek_tui::request_user_input::RequestUserInputOverlay& o;
  explicit UserInputPane(const dovek_tui::request_user_input::RequestUserInputOverlay& o) : o(o) {}
  uint16_t height(uint16_t) const override { return o.height(); }
  void render(buf::Buffer& b, const buf::Rect& r) const override { o.render(r, b); }
};

struct SlashPopupPane final : render::PopupView {
  const dovek_tui::slash::popup::SlashPopup& view;
  // The entries are filtered once, when the frame is made, so the count used for the layout and
  // the rows that are drawn agree.
  std::vector<dovek_tui::slash::prompt::SlashPopupEntry> shown;
  SlashPopupPane(const dovek_tui::slash::popup::SlashPopup& v, std::vector<dovek_tui::slash::prompt::SlashPopupEntry> e)
      : view(v), shown(std::move(e)) {}
  size_t entries() const override { return shown.size(); }
  void render(buf::Buffer& b, const buf::Rect& r) const override { view.render(r, b, shown); }
};

struct MentionPopupPane final : render::PopupView {
  const mention::popup::MentionPopup& view;
  explicit MentionPopupPane(const mention::popup::MentionPopup& v) : view(v) {}
  size_t entries() const override { return view.match_count(); }
  void render(buf::Buffer& b, const buf::Rect& r) const override { view.render(r, b); }
};

}  // namespace

}  // namespace dovek_chat::app::drawing

namespace dovek_chat::app {

namespace buf = dovek_tui::custom_terminal::buffer;

// One frame's worth of drawing. It collects views of whatever is open, works out the parts for a
// width, and then answers the viewport's two questions, how tall and what to draw, from the same
// parts. It lives for a single draw or measurement.
struct App::Frame final : dovek_tui::app::viewport::FrameSource {
  App& app;
  // What is drawn: the interface state, read only.
  const ui::InterfaceState& state;
  const Terminal* terminal = nullptr;  // for the screen's height
  std::optional<drawing::ApprovalPane> approval;
  std::optional<drawing::PlanPane> plan;
  std::optional<drawing::DialogPane> picker;
  std::optional<drawing::UserInputPane> user_input;
  std::optional<drawing::SlashPopupPane> slash_popup;
  std::optional<drawing::MentionPopupPane> mention_popup;
  std::optional<std::pair<uint16_t, drawing::render::ViewportParts>> made;
  // What is open is decided here, once: a prompt or popup that opens later is seen by the next
  // frame. The status line's state is gathered only for the picker that previews it.
  explicit Frame(App& a) : app(a), state(a.state()) {
    if (state.input_area.popups().slash_popup)
      slash_popup.emplace(
          state.input_area.popups().slash_popup->view,
          state.input_area.popups().slash_entries(state.input_area.composer(), state.input_area.skill_list()));
    if (state.input_area.popups().mention_popup) mention_popup.emplace(*state.input_area.popups().mention_popup);
    if (state.live.approval()) approval.emplace(state.live.approval()->overlay);
    if (state.overlays.plan_decision()) plan.emplace(*state.overlays.plan_decision());
    if (state.overlays.dialog())
      picker.emplace(*state.overlays.dialog(),
                     std::holds_alternative<dialogs::status_line_picker::StatusLinePicker>(*state.overlays.dialog())
                         ? app.status_line_state()
                         : dovek_tui::status_line::StatusLineState{});
    if (state.live.request_user_input()) user_input.emplace(state.live.request_user_input()->overlay);
  }

  drawing::render::ViewportParts parts(uint16_t width) {
    // The prompts follow the viewport's width, as they opened at it.
    if (approval || user_input)
      (void)app.send(ui::ev::PromptsFitted{width > 2 ? static_cast<uint16_t>(width - 2) : width});
    drawing::render::ViewportParts p;
    p.live_lines =
        turn::live_activity_lines(state.conversation.tail(), width, state.live.working_indicator().elapsed());
    // The view borrows from the state and from the local steer set below, so it must not be kept
    // beyond the call to queue_lines.
    composer::queue::QueueView qv{.steering = nullptr,
                                  .queue = &state.input_area.queue(),
                                  .indicator_running = state.live.working_indicator().running(),
                                  .tools_waiting = state.live.tools_waiting(),
                                  .skills = &state.input_area.skills()};
    std::optional<composer::queue::PendingSteer> steer;
    if (state.live.steering())
      steer = composer::queue::PendingSteer{state.live.steering()->submission.text,
                                            state.live.steering()->restore_into_composer};
    qv.steering = &steer;
    p.queue_lines = composer::queue::queue_lines(qv, width, &app.queue_lines_cache_);
    // The composer's width: the viewport's less 5 (the box draws its text in one column more).
    const uint16_t text_w = width > 5 ? static_cast<uint16_t>(width - 5) : 0;
    auto rows = state.input_area.composer().wrapped_lines(text_w);
    // At least one row, so that an empty composer still has a place for the cursor, and at most
    // what the 16-bit height can hold.
    p.composer_desired_height = static_cast<uint16_t>(std::clamp<size_t>(rows.size(), 1, 65535));
    if (approval) p.approval = &*approval;
    if (plan) p.plan_decision = &*plan;
    if (picker) p.dialog = &*picker;
    if (user_input) p.user_input = &*user_input;
    if (slash_popup) p.slash_popup = &*slash_popup;
    if (mention_popup) p.mention_popup = &*mention_popup;
    if (state.live.working_indicator().running())
      p.working_indicator = [this](buf::Buffer& b, const buf::Rect& r) { state.live.working_indicator().render(r, b); };
    if (const auto* label = state.background.newest_label()) p.keyed_status = *label;
    if (state.voice.call()) {
      const auto& strip = state.voice.call()->strip;
      p.voice = drawing::render::VoiceStripView{.live = strip.phase > 0,
                                                .muted = state.voice.call()->muted,
                                                .speaking = strip.speaking,
                                                .listening = strip.phase == 1,
                                                .mic_meter = dovek_tui::voice::level_meter(strip.input_levels),
                                                .assistant_meter = dovek_tui::voice::level_meter(strip.output_levels)};
    }
    p.footer_hint = static_cast<drawing::render::FooterHint>(state.hints.shown());
    p.background_shells = state.live.background_shells();
    p.root_messages_waiting = state.status.agents().counter;
    // The footer's second row needs room: only on screens of more than 11 rows.
    p.tall_terminal = terminal && terminal->last_screen_size().height > 11;
    p.status_dialog_open =
        state.overlays.dialog() &&
        std::holds_alternative<dialogs::status_line_picker::StatusLinePicker>(*state.overlays.dialog());
    if (state.status.status_line()) {
      // Gathered once and shared by both rows' functions, so that they show the same values. The
      // copied host pointer keeps the host alive for as long as either function exists.
      auto line = std::make_shared<dovek_tui::status_line::StatusLineState>(app.status_line_state());
      auto host = state.status.status_line();
      p.status_items = [line, host](uint16_t w) { return host->row(false, *line, w); };
      p.secondary_items = [line, host](uint16_t w) { return host->row(true, *line, w); };
    }
    p.plan_mode = state.status.plan_mode();
    if (state.switching.is_side()) p.side_conversation = drawing::main_state(state.switching.main_session());
    p.shell_mode =
        state.input_area.composer().buffer().starts_with("!") && state.input_area.composer().attachments().empty();
    const std::string& text = state.input_area.composer().buffer();
    // The rows are views into the composer's buffer, so the distance between pointers is the row's
    // byte offset: in "hello world", a second row beginning at "world" starts at 6. It holds only
    // while the buffer is not changed.
    for (auto r : rows) p.composer.row_starts.push_back(static_cast<size_t>(r.data() - text.data()));
    if (p.composer.row_starts.empty()) p.composer.row_starts.push_back(0);
    p.composer.cursor_byte = state.input_area.composer().cursor();
    const auto [cursor_row, cursor_column] = state.input_area.composer().cursor_display_pos(text_w);
    p.composer.cursor_column = cursor_column;
    // The first row of a shell command is drawn without its "!" and the blank after it.
    if (p.shell_mode && cursor_row == 0) {
      // For "! ls" with the cursor at column 4 two columns are hidden and the cursor is drawn at
      // 2; for "!ls" at column 3 it is one, again giving 2. A cursor within the hidden part is put
      // at 0 instead of wrapping around.
      const uint16_t hidden = text.starts_with("! ") ? 2 : 1;
      p.composer.cursor_column = cursor_column > hidden ? static_cast<uint16_t>(cursor_column - hidden) : 0;
    }
    p.agents_hint = app.stage_hint_shown();
    // The follow-up suggestion stands in grey for the empty composer while its keys are live.
    const auto& pending = state.input_area.composer().pending_suggestion();
    // Points at the text in the state instead of copying it; the drawing function below uses it
    // while the frame is still alive.
    const std::string* ghost = pending && pending->text && !pending->token.is_cancelled() && app.suggestion_keys_live()
                                   ? &*pending->text
                                   : nullptr;
    p.composer.render = [this, text_w, shell = p.shell_mode, ghost](buf::Buffer& b, const buf::Rect& pane,
                                                                    size_t scroll) {
      if (ghost) {
        // One row: the suggestion cut to the composer's width, the viewport's less 5.
        size_t end = 0, used = 0;
        // Goes by whole graphemes and not by bytes, so no character is cut in half. With 3 columns
        // and two characters of width 2, the first brings the width to 2 and is kept, the second
        // would make it 4, and end stays behind the first.
        dovek_tui::text::GraphemeIterator it(*ghost);
        for (auto g = it.next(); !g.empty(); g = it.next()) {
          used += dovek_tui::text::grapheme_width(g);
          if (used > text_w) break;
          end = it.position();
        }
        dovek_tui::composer::composer_rows::ComposerRows in{.text = *ghost, .rows = {{0, end}}};
        in.suggestion = true;
        dovek_tui::composer::composer_rows::render_composer(b, pane, in);
        return;
      }
      const std::string& t = state.input_area.composer().buffer();
      // Wrapped again here, because this function runs after parts has returned and the rows
      // computed there are gone.
      auto lines = state.input_area.composer().wrapped_lines(text_w);
      dovek_tui::composer::composer_rows::ComposerRows in{.text = t, .rows = {}};
      // Two rows of the pane are not for text: a height of 6 shows 4 rows. A pane of 2 or fewer
      // still shows one.
      const size_t visible = pane.height > 2 ? pane.height - 2u : 1u;
      for (size_t i = scroll; i < lines.size() && i < scroll + visible; ++i) {
        size_t start = static_cast<size_t>(lines[i].data() - t.data());
        in.rows.push_back({start, start + lines[i].size()});
      }
      // An empty row stands in when there is nothing to draw; composer_accents relies on this, as
      // it reads the first and the last row.
      if (in.rows.empty()) in.rows.push_back({0, 0});
      composer_accents(t, in);
      in.scroll_offset = scroll;
      in.row_count = static_cast<uint16_t>(in.rows.size());
      in.placeholder = t.empty();
      in.shell_mode = shell;
      dovek_tui::composer::composer_rows::render_composer(b, pane, in);
    };
    return p;
  }

  // What the composer box draws in accent on its visible rows: the attachments' placeholders, a
  // leading skill or custom command, and the skill mentions.
  void composer_accents(const std::string& t, dovek_tui::composer::composer_rows::ComposerRows& in) const {
    const auto& placeholders = state.input_area.composer().placeholders();
    for (const auto& r : in.rows) {
      auto& row = in.highlights.emplace_back();
      // A placeholder may run over several rows, so each row gets the part that overlaps it,
      // counted from the row's own start. One at 4 to 12 gives 4 to 10 in a row covering 0 to 10,
      // and 0 to 2 in a row that starts at 10.
      for (const auto& p : placeholders)
        if (p.end > r.start && p.start < r.end)
          row.push_back({std::max(p.start, r.start) - r.start, std::min(p.end, r.end) - r.start});
    }
    in.skills = state.input_area.skill_list();
    const auto& names = state.input_area.skills();
    if (names.empty()) return;
    // Only the visible text is searched, widened to whole words, so a long draft costs no more.
    size_t from = in.rows.front().start, to = in.rows.back().end;
    auto blank = [&](size_t i) { return t[i] == ' ' || t[i] == '\t' || t[i] == '\n'; };
    while (from > 0 && !blank(from - 1)) --from;
    while (to < t.size() && !blank(to)) ++to;
    // The search sees only a slice of the text, so its positions are counted from the slice's
    // start; adding from turns them back into positions in the whole buffer.
    for (const auto& m : dovek_tui::app::render::skill_mention_tokens(std::string_view(t).substr(from, to - from),
                                                                      names, dovek_tui::slash::is_builtin_command_name))
      in.skill_mentions.push_back({m.start + from, m.end + from});
  }

  // The parts of one width, made once: a draw asks for the height, then renders the same state.
  const drawing::render::ViewportParts& parts_of(uint16_t width) {
    // Another width needs new parts, as wrapping, heights and the fitting of prompts depend on it.
    if (!made || made->first != width) made.emplace(width, parts(width));
    return made->second;
  }

  uint16_t target_height(uint16_t width) override {
    const auto& p = parts_of(width);
    // A screen of the greatest possible height, so the layout shows how many rows the parts would
    // like and not how many happen to fit.
    buf::Rect tall{.x = 0, .y = 0, .width = width, .height = 65535};
    auto l = drawing::render::layout_viewport(tall, p);
    // Summed in 32 bits because the 16-bit row counts could overflow together; the result is then
    // cut back to the range of a screen height.
    uint32_t h = uint32_t{l.top_rows} + l.queue_rows + l.pane_height + l.popup_height + l.footer_rows;
    return static_cast<uint16_t>(std::min<uint32_t>(h, 65535));
  }

  dovek_tui::app::viewport::FrameCursor render(buf::Buffer& frame, const buf::Rect& area) override {
    // This call also fills made for the area's width, which the next line dereferences without a
    // check.
    const uint16_t target = target_height(area.width);
    auto& p = made->second;
    // The live lines are cut, the first ones kept, so that the rest of the frame fits the viewport.
    const size_t others = target - std::min<size_t>(target, p.live_lines.size());
    // With a target of 30 rows, 18 of them live lines, the other parts need 12; an area of 20 rows
    // leaves 8 for live lines. If the others alone fill the area, none are kept.
    const size_t keep = area.height > others ? area.height - others : 0;
    if (p.live_lines.size() > keep) p.live_lines.resize(keep);
    return drawing::render::render_viewport(frame, area, p, app.composer_scroll_);
  }

  void resized(dovek_tui::app::viewport::Size, dovek_tui::app::viewport::Size) override {
    (void)app.send(ui::ev::Resized{app.events_tx});
  }
};

// Measures by building a frame that is thrown away again, so it costs about as much as preparing a
// draw. No terminal is set on it, and the parts treat the screen as not tall.
uint16_t App::target_height(uint16_t width) {
  Frame f(*this);
  return f.target_height(width);
}

IoResult App::draw(Terminal& terminal) {
  // The lines a burst held go in with the frame, in its update and with its parts.
  auto released = send(ui::ev::CommitsReleased{});
  const bool held = released.taken;
  Frame f(*this);
  f.terminal = &terminal;
  dovek_tui::app::viewport::CommittedTranscript batch;
  batch.held = std::move(released.write->held);
  // The batch is passed only if lines were actually released; a null pointer tells the viewport to
  // draw the frame alone.
  auto drawn = dovek_tui::app::viewport::draw(terminal, f, held ? &batch : nullptr);
  // After the drawing the status line is told which session settings are selected, or that none
  // are known yet. The drawing's result is returned either way.
  if (const auto& status_line = state_.status.status_line()) {
    const auto& settings = state_.status.settings();
    status_line->sync_status_session(settings ? std::optional(settings->selection()) : std::nullopt);
  }
  return drawn;
}

}  // namespace dovek_chat::app
