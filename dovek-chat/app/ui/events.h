#pragma once

// What changes the interface state: each event names one change, and `apply` is the one place
// that makes it. Rooms read the state const and send events through a `Sender`; the App, the
// chat's loop, applies them in the order sent and carries out what reaches past the state (a
// hint's expiry timer).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dovek-chat/app/composer/popups.h"
#include "dovek-chat/app/composer/queue.h"
#include "dovek-chat/app/composer/session_draft.h"
#include "dovek-chat/app/dialogs/dialog.h"
#include "dovek-chat/app/dialogs/overlay_change.h"
#include "dovek-chat/app/drawing/conversation_view.h"
#include "dovek-chat/app/drawing/footer_hints.h"
#include "dovek-chat/app/interface_loop.h"
#include "dovek-chat/app/live_turn/live_turn.h"
#include "dovek-chat/app/side/conversation_switch.h"
#include "dovek-chat/app/sign_in.h"
#include "dovek-chat/app/skills/skill_catalogue.h"
#include "dovek-chat/app/status_line/status_line_host.h"
#include "dovek-chat/app/voice_call.h"
#include "dovek-chat/app/watched/watch.h"
#include "dovek-tui/agent_status.h"
#include "dovek-tui/composer/composer.h"
#include "dovek-tui/custom_terminal/input.h"
#include "dovek-tui/display/settings.h"
#include "dovek-tui/startup_banner.h"
#include "dovek-tui/tail.h"

namespace dovek_project_instructions {
struct ProjectInstructionsContext;
}

namespace dovek_chat::app::ui {

struct InterfaceState;

namespace ev {
using Key = dovek_tui::custom_terminal::input::Key;

// The queue holds its inputs (or serves them again).
struct QueuePaused {
  bool paused = true;
};
// An input waits in the queue for the turn's end; `first` puts it back in front.
struct InputQueued {
  composer::queue::QueuedAction item;
  bool first = false;
};
// The queue's first input is taken to be served; the reply holds it.
struct QueueFrontTaken {};
// The newest typed input back into the composer; the reply says whether one was queued.
struct InputTakenBack {
  // Only a queued prompt comes back, as the idle composer's Up takes it.
  bool prompts_only = false;
};
struct ComposerCleared {
  // The popups follow the emptied composer.
  bool popups_follow = false;
  // The cleared text can be brought back with undo.
  bool remember = false;
};
// Esc on a shell line: it is cleared, kept for undo and in the input history, as a sent one is.
struct ShellLineAbandoned {};
// Ctrl+C on the composer: what it holds is dropped; the reply says whether it held anything.
struct InputDiscarded {};
// Pasted text goes into the composer and closes its popups.
struct Pasted {
  std::string text;
};
// Pasted text for the open dialog: the model picker's query or the rename dialog's title.
struct PastedIntoDialog {
  std::string text;
};
// A key the composer takes; the reply holds what it did.
struct ComposerKey {
  Key key;
};
// A key for the open slash or "@" popup; the reply holds the popup's result.
struct PopupKey {
  Key key;
};
// Esc on the slash popup: the popup takes it, or every popup closes.
struct SlashPopupEsc {
  Key key;
};
// A key for the slash popup, or for the "@" popup; the reply holds the popup's result.
struct SlashPopupKey {
  Key key;
};
struct MentionPopupKey {
  Key key;
};
// How the "@" popup starts its walk of the workspace.
struct MentionSearchSet {
  std::function<void()> start;
};
// The draft kept for the session shown before goes back into the composer; or it is taken out, and
// the reply holds it.
struct DraftRestored {
  composer::session_draft::Draft draft;
};
struct DraftTaken {};
struct SlashPopupClosed {};
struct PopupsClosed {};
// The popups follow the composer's text as it is now.
struct PopupsFollowComposer {};
// The follow-up suggestion is taken out of the composer.
struct SuggestionDropped {};
// A follow-up suggestion was asked for; the composer awaits it.
struct SuggestionAwaited {
  dovek_tui::composer::PendingSuggestion pending;
};
// Once a second while a suggestion is awaited: it is given up when no longer asked for.
struct SuggestionTick {};
// Tab takes the follow-up suggestion's text into the composer, as one undoable insertion.
struct SuggestionAccepted {};

// The footer's hint follows whether the composer is empty.
struct HintFollowsComposer {};
// The footer shows `value` until `duration` has passed (none: until replaced), unless a later
// hint replaced it by then.
struct HintShown {
  uint8_t value = 0;
  std::optional<std::chrono::milliseconds> duration{};
};
// A first Esc waits for a second one until its deadline.
struct EscapeArmed {
  drawing::FooterHints::EscapeArm arm;
};
struct EscapeDisarmed {};
// The footer shows the agents-stage hint until the deadline.
struct StageHintShown {
  std::chrono::steady_clock::time_point deadline;
};

// A key for the running voice call; the reply says whether the call took it.
struct VoiceKey {
  Key key;
};
// The running call's strip follows what the call reported; a call no longer speaking owes no
// interruption.
struct VoiceStripUpdated {
  dovek_tui::voice::VoiceUpdate update;
};
// Whether the voice task's answer came from a turn that ended well.
struct VoiceAnswered {
  bool answered = false;
};

struct FocusChanged {
  bool focused = false;
};
// The session's mode as shown: the status line's and the screen's plan mode.
struct PlanModeShown {
  bool on = false;
};
// Whether the view was shown again since last asked; the reply says.
struct ViewRestoredTaken {};
// The terminal's size changed: the transcript is written again for it once the resizing stops.
struct Resized {
  event::AppEventSender events;
};

// The model events of a burst hold their commits for one insertion, which the next frame makes;
// the reply to the release says whether any were held, and holds them.
struct CommitsHeld {};
struct CommitsReleased {};
// The assistant's text streamed so far, or the whole tail, out of the tail; the reply holds it.
struct TailTextFlushed {};
struct TailFinished {};
// The earlier messages are forgotten (and with them the pager's replacements, when asked).
struct EarlierMessagesForgotten {
  bool with_pager_replacements = false;
};
// Going back to an earlier message: the conversation starts over from what was kept before it,
// and a reflow waiting for a resize to stop is given up.
struct ConversationCutBack {
  dovek_tui::transcript::PagerReplacementStore replacements;
  std::vector<drawing::EarlierMessage> anchors;
};
// The composer holds `text` in place of what it held.
struct ComposerTextSet {
  std::string text;
};
// The text edited outside goes into the composer as one undoable step.
struct ComposerTextEdited {
  std::string text;
};
// While the full-screen stage is up, committed lines wait in the transcript.
struct AltScreen {
  bool on = false;
};
// The context was compacted: an automatic compaction keeps only the message being edited, any
// other forgets the earlier messages.
struct Compacted {
  bool automatic = false;
};
// A message sent from here, kept for going back to it.
struct EarlierMessageAdded {
  drawing::EarlierMessage message;
};
// The tail is empty: the whole results kept for its calls go.
struct EarlyWholeResultsCleared {};
// The anchor for going back is dropped; `forget_message` also forgets the message it marks.
struct EditAnchorDropped {
  bool forget_message = false;
};

struct DialogOpened {
  dialogs::ActivePicker dialog;
};
struct DialogClosed {};
// The rename dialog, while it is open, shows why the server did not rename the session.
struct RenameFailed {
  std::string error;
};
// The session was renamed: the rename dialog closes if it is still open.
struct Renamed {};
// An open MCP dialog shows the server's tools as they are now.
struct McpDialogRefreshed {
  dovek_tui::mcp_dialog::McpDialogSnapshot snapshot;
};
struct ThemePickerOpened {};
// The skills picker shows the catalogue's skills, and the composer's slash parser knows them.
struct SkillsPickerOpened {
  std::vector<skills::skill_catalogue::SkillEntry> catalogue;
};
// The status line the picker chose is in force at once.
struct StatusLineSaved {
  dovek_config::status_line::StatusLineConfig config;
};
struct StatusLinePickerOpened {};
struct PlanDecisionOffered {
  std::string plan;
};

// The session's settings as the server told them: the follow-up suggestion goes, the banner's
// model and approvals row follow, the status line and the shown mode take them, and the view
// counts as restored.
struct SessionSettingsHeard {
  dovek_tui::display::settings::SessionSettings settings;
};
// The banner lists the project's instruction files; the reply says whether its lines are owed.
struct BannerContextFound {
  dovek_tui::startup_banner::ContextSources sources;
};
// The status line's host, once it is set up.
struct StatusLineStarted {
  std::shared_ptr<status_line::status_line_host::StatusLineHost> host;
};
// A reflow waiting for a resize to stop is given up; the view is written again, and counts as
// restored once it is.
struct ReflowCancelled {};
struct ViewRestored {};
// The turn asks for an approval, or for the user's input: its prompt opens at `width`; a prompt
// the turn withdrew closes.
struct ApprovalAsked {
  event::Approval request;
  uint16_t width = 0;
};
struct UserInputAsked {
  event::UserInput request;
  uint16_t width = 0;
};
struct PromptsWithdrawn {};
// The frame's prompts are laid out for `width`, the viewport's less 2: an approval made for
// another width is made again with its option kept, a question prompt wraps anew.
struct PromptsFitted {
  uint16_t width = 0;
};
// An agent's state changed; the reply holds the notice it makes, if any.
struct AgentChanged {
  dovek_tui::agent_status::AgentEvent agent;
};
// The agents' messages waiting for the root agent, and all agents gone.
struct AgentsPending {
  uint32_t pending = 0;
};
struct AgentsCleared {};
// The steering input the server took is taken out of the turn; the reply holds it.
struct SteeringTaken {};
// The git counts of the status line are read again (at once when forced).
struct GitRefreshed {
  bool force = true;
};
// The project's instruction files as found, for the status line.
struct ProjectFound {
  std::shared_ptr<const dovek_project_instructions::ProjectInstructionsContext> project;
};
// A background item runs on under its key with the label, or (without one) has ended.
struct BackgroundUpdated {
  std::string key;
  std::optional<std::string> label;
};
struct VoiceCallEnded {};
// A sign-in made while a turn ran waits for the interface to be idle.
struct SignInDeferred {
  sign_in::AccountAuthSuccess success;
};
// The deferred sign-in is taken to be completed; the reply holds it.
struct SignInTaken {};

// The conversation is left, for the session the request names if any.
struct LeaveRequested {
  side::LeaveRequest request{};
};
// A switch to or from the side conversation, or its end, is asked for.
struct SideRequested {
  side::SideRequest request;
};
// How long the left conversation's running turn had run.
struct LeftTurnRan {
  std::chrono::steady_clock::duration ran{};
};
// The pending requests to switch to or from the side conversation, or to leave, are taken; the
// reply holds them.
struct SideRequestTaken {};
struct LeaveRequestTaken {};

// The running turn: begun (its clock credited with the time it ran before), its steering input sent
// or interrupted, the background shells it waits on counted, prompts the server withdrew closed,
// its clock stopped, and its end.
struct TurnBegun {
  dovek_async::Executor executor;
  event::AppEventSender events;
  std::chrono::steady_clock::duration ran_before{};
};
// A model event of the running turn: the turn's parts, the status and the conversation follow it;
// the reply holds what is left to commit or show.
struct ModelEventRouted {
  std::shared_ptr<const dovek_protocol::v1::TurnEvent> event;
};
// The working indicator's detail line, or none.
struct IndicatorDetails {
  std::optional<std::string> details;
};
// A tick while the turn streams.
struct StreamingTick {};
struct SteeringStarted {
  turn::SteeringInput input;
};
struct SteeringInterrupted {
  bool restore_into_composer = false;
};
struct BackgroundShellsCounted {
  size_t count = 0;
};
struct WithdrawnPromptsClosed {};
struct IndicatorFinished {};
// The turn no longer runs; `finished` also stops its clock and forgets the tools it waited on.
struct TurnStopped {
  bool finished = false;
};
struct ReasoningReset {};
// The approval prompt is declined and the question prompt closed.
struct PromptsDeclined {};
// The plan the turn proposed is taken; the reply holds it.
struct ProposedPlanTaken {};
// The steering input of a turn that ended goes back: dropped, or into the composer or the queue
// (paused when `pause` asks or the input asks it).
struct SteeringGivenBack {
  bool drop = false;
  bool pause = false;
};
// /voice starts a call, stops the running one, or mutes or unmutes it.
struct VoiceCallStarted {
  voice_call::Voice::Call call;
};
struct VoiceCallStopped {};
struct VoiceMuteToggled {};
// A voice task's turn starts, and its answer is awaited; or the answer is taken, and the reply
// holds it.
struct VoiceAnswerAwaited {};
struct VoiceAnswerTaken {};
// The working indicator starts with its label and detail line, for work that is not a turn.
struct IndicatorStarted {
  dovek_async::Executor executor;
  event::AppEventSender events;
  std::string label;
  std::optional<std::string> details;
};

// A key for what is open over the composer: the approval prompt (the reply says whether Ctrl+C
// declined it; a waiting queue is then paused), the question prompt (the reply says whether Ctrl+C
// declined it), the offer to implement the plan, or the menu dialog, which it edits in place (the reply says whether a
// dialog was open and holds the choice made, if any; a dialog the key closes, or whose choice does not keep it open,
// closes).
struct OverlayKey {
  enum class Target : uint8_t { Approval, Question, PlanOffer, Dialog };
  Key key;
  Target target = Target::Dialog;
};
// A block of lines committed to the transcript, or a unit of the tail with the pager's full text of
// a shortened cell; the reply holds what is to be written above the viewport, if anything.
struct Committed {
  dovek_tui::commit::TailUnit unit;
};
// The screen was wiped: the kept transcript is emptied and a reflow waiting for a resize given up.
struct TranscriptCleared {};
// An approval prompt whose requester went away closes.
struct WithdrawnApprovalClosed {};
// An event of a turn the interface did not start waits with its watched turn, or passes; the reply
// holds it when it passes.
struct WatchRouted {
  event::AppEvent event;
};
// The watched turn shown changes: one is followed (its first text set once its cause is shown), or
// none as the one followed ended; one left before its end waits first in line again, its replayed
// events gone; or the oldest waiting is followed, and the reply holds it if one waited.
struct WatchChanged {
  enum class Kind : uint8_t { Followed, PromptSet, Stopped, Suspended, NextTaken };
  Kind kind = Kind::Stopped;
  // The turn followed, or its first text.
  std::string text{};
  std::optional<watched::Watching> left{};
};
}  // namespace ev

using EventVariant = std::variant<
    ev::QueuePaused, ev::InputQueued, ev::QueueFrontTaken, ev::InputTakenBack, ev::ComposerCleared,
    ev::ShellLineAbandoned, ev::InputDiscarded, ev::PastedIntoDialog, ev::SuggestionAccepted, ev::EscapeArmed,
    ev::SideRequested, ev::Pasted, ev::ComposerKey, ev::PopupKey, ev::SlashPopupEsc, ev::SlashPopupClosed,
    ev::PopupsClosed, ev::PopupsFollowComposer, ev::EarlierMessageAdded, ev::EarlierMessagesForgotten, ev::AltScreen,
    ev::PlanModeShown, ev::SuggestionDropped, ev::SuggestionTick, ev::ViewRestoredTaken, ev::Resized,
    ev::McpDialogRefreshed, ev::SignInTaken, ev::SideRequestTaken, ev::LeaveRequestTaken, ev::HintFollowsComposer,
    ev::HintShown, ev::EscapeDisarmed, ev::VoiceKey, ev::VoiceAnswered, ev::FocusChanged, ev::CommitsHeld,
    ev::CommitsReleased, ev::TailTextFlushed, ev::TailFinished, ev::EarlyWholeResultsCleared, ev::EditAnchorDropped,
    ev::DialogOpened, ev::DialogClosed, ev::ThemePickerOpened, ev::StatusLinePickerOpened, ev::PlanDecisionOffered,
    ev::GitRefreshed, ev::SignInDeferred, ev::LeaveRequested, ev::LeftTurnRan, ev::SteeringGivenBack,
    change::AccountSession, change::ProviderSession, change::ClearedSession, change::SignedOut,
    // The App events from other tasks that change the state, applied as they come.
    event::HintExpired, event::TranscriptRepaint, event::PromptSuggestion, event::WholeToolResult,
    event::MentionEntries, ev::SuggestionAwaited, ev::Compacted, ev::StageHintShown, ev::TurnBegun, ev::SteeringStarted,
    ev::SteeringInterrupted, ev::BackgroundShellsCounted, ev::WithdrawnPromptsClosed, ev::IndicatorFinished,
    ev::TurnStopped, ev::ReasoningReset, ev::PromptsDeclined, ev::ProposedPlanTaken, ev::ProjectFound,
    ev::BackgroundUpdated, ev::VoiceCallEnded, ev::RenameFailed, ev::Renamed, ev::StatusLineSaved,
    ev::ConversationCutBack, ev::ComposerTextSet, ev::ComposerTextEdited, ev::SkillsPickerOpened, ev::SlashPopupKey,
    ev::MentionPopupKey, ev::MentionSearchSet, ev::DraftRestored, ev::DraftTaken, ev::SessionSettingsHeard,
    ev::BannerContextFound, ev::StatusLineStarted, ev::ReflowCancelled, ev::ViewRestored, ev::ApprovalAsked,
    ev::UserInputAsked, ev::PromptsWithdrawn, ev::PromptsFitted, ev::AgentChanged, ev::AgentsPending, ev::AgentsCleared,
    ev::SteeringTaken, ev::ModelEventRouted, ev::IndicatorDetails, ev::StreamingTick, ev::VoiceStripUpdated,
    // What the hosts below the state change in the overlays, applied by the overlays' own apply.
    dialogs::OverlayChange, ev::VoiceCallStarted, ev::VoiceCallStopped, ev::VoiceMuteToggled, ev::VoiceAnswerAwaited,
    ev::VoiceAnswerTaken, ev::IndicatorStarted, ev::OverlayKey, ev::WithdrawnApprovalClosed, ev::WatchRouted,
    ev::Committed, ev::TranscriptCleared, change::IndicatorClockPaused, ev::WatchChanged>;
// Built and destroyed in events.cpp only, as IdleOutcome is: with a hundred kinds, every source
// that sends one would otherwise instantiate the variant's conversion and destruction itself.
struct Event : EventVariant {
  template <class T>
  requires dialogs::IsAlternativeOf<T, EventVariant>::value Event(T e);  // NOLINT(google-explicit-constructor)
  Event(Event&&) noexcept;
  Event& operator=(Event&&) noexcept;
  ~Event();
};

// What applying an event gives back, for the few whose sender acts on it.
struct Reply {
  // The key or the queued input was taken; the repaint or the held commits are due.
  bool taken = false;
  // The hint shown, for its expiry.
  uint64_t generation = 0;
  std::optional<composer::popups::KeyResult> popup{};
  std::optional<dovek_tui::composer::ComposerAction> action{};
  std::vector<dovek_tui::commit::TailUnit> units{};
  std::optional<composer::queue::QueuedAction> queued{};
  std::optional<sign_in::AccountAuthSuccess> sign_in{};
  std::optional<side::SideRequest> side{};
  std::optional<side::LeaveRequest> leave{};
  std::optional<std::string> plan{};
  std::optional<composer::session_draft::Draft> draft{};
  std::optional<turn::SteeringInput> steering{};
  std::optional<std::string> notice{};
  std::optional<turn::RouteOutcome> route{};
  std::optional<voice_call::Voice::Answer> answer{};
  std::optional<dialogs::DialogAction> dialog{};
  std::optional<event::AppEvent> routed{};
  std::optional<dovek_tui::app::viewport::HistoryWrite> write{};
  std::optional<watched::Watching> watched{};
};

// The one place that changes the state for an event.
Reply apply(InterfaceState& state, Event event);

// How a room changes the state: the App applies what is sent at once, on its loop.
class Sender {
 public:
  virtual Reply send(Event event) = 0;

 protected:
  Sender() = default;
  Sender(const Sender&) = default;
  Sender& operator=(const Sender&) = default;
  ~Sender() = default;
};

// Applies the events that change one part alone to parts a host's caller holds apart from a whole
// state, each given or not; the other events, and those of a part not given, change nothing. The
// change is the one `apply` makes.
class PartSender final : public Sender {
 public:
  struct Held {
    voice_call::Voice* voice = nullptr;
    turn::LiveTurn* live = nullptr;
    status_line::SessionStatus* status = nullptr;
  };
  explicit PartSender(Held parts) : parts_(parts) {}
  Reply send(Event event) override;

 private:
  Held parts_;
};

// The overlays' changes of a host below the state, sent as events.
class OverlayChanges final : public dialogs::Changes {
 public:
  explicit OverlayChanges(Sender& send) : send_(send) {}
  bool change(dialogs::OverlayChange change) override;

 private:
  Sender& send_;
};

}  // namespace dovek_chat::app::ui
