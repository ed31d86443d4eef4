#pragma once

// One conversation in the terminal interface: the loop that holds its interface state, applies the
// events sent to it and carries out what reaches past the state, and its application-event
// channel; hosts read the state, send events, and take the transcript writer and the interface
// loop. Everything here is touched by the interface's task only; other tasks reach it through the
// event channel.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "async/fwd.h"
#include "async/reply.h"
#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/background_work.h"
#include "dovek-chat/app/composer/input_area.h"
#include "dovek-chat/app/composer/popups.h"
#include "dovek-chat/app/composer/session_draft.h"
#include "dovek-chat/app/dialogs/dialog.h"
#include "dovek-chat/app/dialogs/overlays.h"
#include "dovek-chat/app/drawing/conversation_view.h"
#include "dovek-chat/app/drawing/footer_hints.h"
#include "dovek-chat/app/drawing/resize_reflow.h"
#include "dovek-chat/app/drawing/screen.h"
#include "dovek-chat/app/event.h"
#include "dovek-chat/app/fork/fork_picker.h"
#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-chat/app/interface_loop.h"
#include "dovek-chat/app/live_turn/live_turn.h"
#include "dovek-chat/app/models/model_catalogue.h"
#include "dovek-chat/app/rename/rename_dialog.h"
#include "dovek-chat/app/side/conversation_switch.h"
#include "dovek-chat/app/status_line/picker/picker.h"
#include "dovek-chat/app/status_line/session_status.h"
#include "dovek-chat/app/status_line/status_line_host.h"
#include "dovek-chat/app/turn/host.h"
#include "dovek-chat/app/turn/queue.h"
#include "dovek-chat/app/turn/turn_steps.h"
#include "dovek-chat/app/ui/events.h"
#include "dovek-chat/app/ui/interface_state.h"
#include "dovek-chat/app/voice/voice_call.h"
#include "dovek-chat/app/voice/voice_request.h"
#include "dovek-chat/app/watch/watch.h"
#include "dovek-chat/app/watch/watched_turn.h"
#include "dovek-chat/app/working_indicator/working_indicator.h"
#include "dovek-tui/agent_status.h"
#include "dovek-tui/approval/overlay.h"
#include "dovek-tui/composer/composer.h"
#include "dovek-tui/display/settings.h"
#include "dovek-tui/request_user_input.h"
#include "dovek-tui/selection_view.h"
#include "dovek-tui/slash/slash.h"
#include "dovek-tui/startup_banner.h"
#include "dovek-tui/tail.h"
#include "dovek-tui/transcript.h"
#include "dovek-tui/viewport.h"
#include "dovek-voice/call.h"

namespace dovek_chat::app::memory::memory_service {
class ChatMemory;
}
namespace dovek_chat::app::skills::skill_catalogue {
struct SkillEntry;
}
namespace dovek_chat::app::browser {
class BrowserMenu;
}

namespace dovek_chat::app {

using dovek_tui::commit::BlockKind;

// What the host loop does next after an idle key.
namespace idle {
struct Continue {};
struct Quit {};
struct Submit {
  dovek_tui::composer::Submission submission;
};
struct Shell {
  std::string command;
  std::string typed;
};
struct Slash {
  dovek_tui::slash::SlashCommand command;
  std::string typed;
};
struct CyclePlanMode {};
struct ViewTranscript {};
struct ExternalEditor {};
struct CtrlL {};
struct Dialog {
  dialogs::DialogAction action;
};
struct PlanDecision {
  uint8_t decision = 0;
  std::string body;
};
using voice::VoiceRequest;
using watch::WatchedTurn;
}  // namespace idle
using IdleOutcomeVariant = std::variant<idle::Continue, idle::Quit, idle::Submit, idle::Shell, idle::Slash,
                                        idle::CyclePlanMode, idle::ViewTranscript, idle::ExternalEditor, idle::CtrlL,
                                        idle::Dialog, idle::PlanDecision, idle::VoiceRequest, idle::WatchedTurn>;
// Compiled once, in app.cpp, as ActivePicker is: every source that routes a key would otherwise
// instantiate its copy, move and destruction for all the kinds.
struct IdleOutcome : IdleOutcomeVariant {
  template <class T>
  requires dialogs::IsAlternativeOf<T, IdleOutcomeVariant>::value IdleOutcome(
      T o);  // NOLINT(google-explicit-constructor)
  IdleOutcome(const IdleOutcome&);
  IdleOutcome(IdleOutcome&&) noexcept;
  IdleOutcome& operator=(const IdleOutcome&);
  IdleOutcome& operator=(IdleOutcome&&) noexcept;
  ~IdleOutcome();
};

class App final : public hosting::TranscriptWriter, public InterfaceLoop, public turn::Surroundings {
 public:
  using Init = ui::InterfaceState::Init;
  App(Init init, dovek_async::Executor ex, event::AppEventSender tx, event::AppEventReceiver rx);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Idle.
  IdleOutcome handle_idle_terminal_event(const dovek_tui::custom_terminal::input::Event& event) override;
  std::optional<dialogs::DialogAction> dialog_choice(const dovek_tui::custom_terminal::input::Event& event) override;
  [[nodiscard]] IoResult handle_idle_app_event(event::AppEvent event, Terminal& terminal) override;

  // The open dialog takes the key: none when no dialog is open.
  std::optional<IdleOutcome> route_dialog_key(const dovek_tui::custom_terminal::input::Key& key);

  // The turn.
  void start_turn();
  [[nodiscard]] IoResult apply_route_outcome(turn::RouteOutcome outcome, Terminal& terminal);
  [[nodiscard]] IoResult handle_turn_app_event(event::AppEvent event, Terminal& terminal) override;
  [[nodiscard]] IoResult commit_tail_units(std::vector<dovek_tui::commit::TailUnit> units, Terminal& terminal) override;
  // The end of a burst of the turn's own model events (begun with the conversation view's
  // `hold_commits`): what they committed reaches the terminal in one insertion.
  [[nodiscard]] IoResult release_commits(Terminal& terminal) override;
  void finish_steering_input(bool drop, bool pause);

  // Transcript.
  [[nodiscard]] IoResult commit(dovek_tui::commit::BlockKind kind, std::vector<Line> lines,
                                Terminal& terminal) override;
  [[nodiscard]] IoResult commit_user_message(const dovek_tui::composer::Submission& submission, std::string id,
                                             Terminal& terminal);
  void notice(std::string text, bool error = false) const override;
  // The session's settings as the daemon last reported them; the shown mode follows.
  void heard_session_settings(const dovek_tui::display::settings::SessionSettings& heard);
  void set_displayed_mode(dovek_protocol::v1::SessionMode mode);
  // Screen, scrollback and the kept transcript wiped; the banner, when there is one, drawn again.
  [[nodiscard]] IoResult reset_transcript(Terminal& terminal) override;
  // An agent's state change, a message to the root agent, the waiting count, or all cleared.
  [[nodiscard]] IoResult apply_agent_event(const event::AgentsUpdate& update, Terminal& terminal);
  // The status line's project name and the banner's instruction files; the banner's context
  // lines are committed when they were still owed and the update asks for them.
  [[nodiscard]] IoResult apply_project_update(const event::ProjectInstructions& update, Terminal& terminal);

  // Side conversations and views.
  void restore_side_question(const std::optional<std::string>& question);
  [[nodiscard]] IoResult restore_view(Terminal& terminal);
  // The composer and the queue of a session this one was left for, back as they were.
  void restore_draft(composer::session_draft::Draft draft);
  // The composer and the queue taken out, to keep while another session is shown.
  composer::session_draft::Draft take_draft();

  // Drawing.
  [[nodiscard]] IoResult draw(Terminal& terminal) override;
  uint16_t target_height(uint16_t width);

  // The open slash or "@" popup takes the key; what it does not take goes to the composer.
  IdleOutcome slash_popup_key(const dovek_tui::custom_terminal::input::Key& key);
  IdleOutcome mention_popup_key(const dovek_tui::custom_terminal::input::Key& key);
  // The pool the workspace walk of the "@" popup runs on.
  void set_blocking(dovek_async::Executor blocking);

  // The status line: its configuration loaded once (a failure keeps the defaults with a notice),
  // its lookups run while fields need them, the session's model record asked of `session`.
  using StatusLineLoad = std::function<std::expected<dovek_config::status_line::StatusLineConfig, std::string>()>;
  // `models` supplies the window of a session model the server's catalog does not offer.
  void initialize_status_line(std::shared_ptr<dovek_chat::session::ServerSession> session, const StatusLineLoad& load,
                              std::shared_ptr<const models::model_catalogue::ModelCatalogue> models = nullptr);
  dovek_tui::status_line::StatusLineState status_line_state() const;

  // Shows footer hint `value` until `duration` has passed (unless a later hint replaced it).
  void show_timed_hint(uint8_t value, std::chrono::milliseconds duration);
  // The footer shows the agents-stage hint until `deadline`.
  void show_stage_hint_until(std::chrono::steady_clock::time_point deadline);
  bool stage_hint_shown() const;

  // The follow-up suggestion: asked of the daemon after a turn that ended well, when nothing
  // else waits for the user; shown and taken while its keys are live.
  void suggest_after_turn(dovek_chat::session::ServerSession& session,
                          const std::string& submitted_message_id) override;
  bool suggestion_keys_live() const;

  [[nodiscard]] IoResult apply_background_done(const event::BackgroundDone& done, Terminal& terminal);

  // The interface state, one value: the events sent to it are applied here, on the chat's loop.
  const ui::InterfaceState& state() const override { return state_; }
  ui::Reply send(ui::Event event) override;

  // The state's parts one at a time, for the hosts that still change them in place.
  status_line::SessionStatus& status() { return state_.status; }
  const status_line::SessionStatus& status() const { return state_.status; }
  composer::InputArea& input_area() { return state_.input_area; }
  const composer::InputArea& input_area() const { return state_.input_area; }
  drawing::ConversationView& conversation() { return state_.conversation; }
  const drawing::ConversationView& conversation() const { return state_.conversation; }
  drawing::Screen& screen() { return state_.screen; }
  const drawing::Screen& screen() const { return state_.screen; }
  dialogs::Overlays& overlays() { return state_.overlays; }
  const dialogs::Overlays& overlays() const { return state_.overlays; }
  turn::LiveTurn& live_turn() { return state_.live; }
  const turn::LiveTurn& live_turn() const { return state_.live; }
  watch::Watch& watch() { return state_.watch; }
  const watch::Watch& watch() const { return state_.watch; }
  BackgroundWork& background() { return state_.background; }
  const BackgroundWork& background() const { return state_.background; }
  drawing::FooterHints& hints() { return state_.hints; }
  const drawing::FooterHints& hints() const { return state_.hints; }
  voice::Voice& voice() { return state_.voice; }
  const voice::Voice& voice() const { return state_.voice; }
  side::ConversationSwitch& switching() { return state_.switching; }
  const side::ConversationSwitch& switching() const { return state_.switching; }
  // The running turn's owner, which reads and changes the interface state through the App, for
  // the dispatchers and the hosts they run.
  turn::TurnHost& turn_parts() { return turn_; }

 private:
  ui::InterfaceState state_;
  turn::TurnHost turn_;

 public:
  event::AppEventSender events_tx;
  event::AppEventReceiver events_rx;
  dovek_async::Executor executor() const override;
  void apply(InterfaceChange what) override;
  event::AppEventReceiver& app_events() override { return events_rx; }
  event::AppEventSender app_event_sender() const override { return events_tx; }

 private:
  struct Frame;
  std::unique_ptr<dovek_async::Executor> ex_;
  std::unique_ptr<dovek_async::Executor> blocking_;
  // The popup's key outcome as the idle loop's; NotMine gives none.
  std::optional<IdleOutcome> popup_outcome(composer::popups::KeyResult r);
  size_t composer_scroll_ = 0;
  // The queue lines' rows from frame to frame.
  composer::queue::QueueLinesCache queue_lines_cache_;
  bool esc_consumed(const dovek_tui::custom_terminal::input::Key& key, std::optional<IdleOutcome>& out);
  IdleOutcome composer_key(const dovek_tui::custom_terminal::input::Key& key);
  void follow_composer_hint();
  [[nodiscard]] IoResult apply_common_event(event::AppEvent& event, Terminal& terminal, bool& handled);
  [[nodiscard]] IoResult steering_accepted(Terminal& terminal);
  // What a commit left for the terminal, written above the viewport fitted to `target`.
  [[nodiscard]] IoResult write_history(std::optional<dovek_tui::app::viewport::HistoryWrite> write, uint16_t target,
                                       Terminal& terminal);
};

}  // namespace dovek_chat::app
