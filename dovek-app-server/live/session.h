#pragma once

// A session of the program's own engine loaded in the server: the engine's conversation with its
// transcript writer, the identity the hub files it under, and the client attached to it.
//
// The turn-state slot with its work hold, the published settings, the tool report, the side slot,
// the canvas hold and the conversation hold live on the session's loop. Outermost first: the work hold, then the
// conversation hold; an open keeps the side slot busy, outside them all. The running turn holds
// the conversation hold for its whole engine run; everybody else reads the conversation under it,
// or reads the settings it last published.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "async/admission.h"
#include "async/fwd.h"
#include "dovek-app-server/backend/session.h"
#include "dovek-app-server/canvas_recovery.h"
#include "dovek-app-server/error.h"
#include "dovek-app-server/live/input.h"
#include "dovek-app-server/live/loop_hold.h"
#include "dovek-app-server/live/session_parts.h"
#include "dovek-app-server/live/suggestion_slot.h"
#include "dovek-app-server/live/turn_state.h"
#include "dovek-app-server/subscribers.h"
#include "dovek-app-server/transport.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_core::session {
class ChatSession;
}
namespace dovek_config {
struct Config;
}
namespace dovek_config::paths {
class Paths;
}

namespace dovek_app_server::saved {
class Binding;
}
namespace dovek_runtime::session_title {
class SessionTitle;
}

namespace dovek_app_server::approval {
class RemoteApprovalPrompter;
}
namespace dovek_tools::approval {
class ApprovalPrompter;
}
namespace dovek_app_server::user_input {
class RemoteUserInputPrompter;
}

namespace dovek_app_server::live::browser_action {
class ComputerUse;
}
namespace dovek_app_server::projects::context {
class ProjectContext;
}
namespace dovek_async {
class Waiters;
}

namespace dovek_app_server::live {

struct OwnWork;
struct OwnWorkSources;

struct Identity {
  std::string thread_id;   // new at every load
  std::string session_id;  // the saved session's id; the thread id for a session that is not saved
  std::string account_id;
  std::filesystem::path cwd;
};

class LiveSession final : public backend::Session, public std::enable_shared_from_this<LiveSession> {
 public:
  // `used_ids`: the turn ids of the saved transcript, never to be used again as input ids.
  // `loop`: the loop it lives on.
  LiveSession(dovek_core::session::ChatSession chat, Identity identity, bool side, bool unattended,
              std::set<std::string> used_ids = {}, backend::SessionLoop loop = backend::SessionLoop());
  ~LiveSession() override;

  backend::Kind kind() const override { return backend::Kind::Live; }
  const std::string& thread_id() const override { return identity_.thread_id; }
  const std::string& session_id() const override { return identity_.session_id; }
  const std::string& account_id() const override { return identity_.account_id; }
  bool is_side() const override { return side_; }
  const subscribers::Subscribers& subscribers() const override { return subscribers_; }
  bool is_working() const override { return turns_.running(); }
  void unsubscribe(subscribers::ClientId client) const override;
  bool turn_running() const override { return turns_.running(); }
  [[nodiscard]] dovek_async::Async<std::optional<dovek_protocol::v1::WorkingSession>> keeps_loaded() const override;
  [[nodiscard]] dovek_async::Async<void> shut_down() const override;

  // Itself: it serves every request of the program's own engine.
  [[nodiscard]] std::expected<std::shared_ptr<const LiveSession>, dovek_protocol::v1::Error> own_engine()
      const override;
  // The requests on its conversation (live/turn_requests.cpp).
  [[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::TurnStartResponse, dovek_protocol::v1::Error>>
  start_turn(const backend::Requester& from, dovek_protocol::v1::TurnStartRequest request) const override;
  [[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::Accepted, dovek_protocol::v1::Error>> steer_turn(
      const backend::Requester& from, dovek_protocol::v1::TurnSteerRequest request) const override;
  [[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ThreadInfo, dovek_protocol::v1::Error>>
  rewind_turn(const backend::Requester& from, dovek_protocol::v1::ThreadRewindRequest request) const override;
  // "unknown thread_id" (code 3) for another thread; else whether a running turn, or input still
  // being prepared for one, was stopped.
  [[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::Accepted, dovek_protocol::v1::Error>>
  interrupt_turn(dovek_protocol::v1::TurnInterruptRequest request) const override;
  // live/settings.cpp's change_settings.
  [[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ThreadSettings, dovek_protocol::v1::Error>>
  update_settings(const backend::Requester& from,
                  dovek_protocol::v1::ThreadSettingsUpdateRequest request) const override;
  const approval::RemoteApprovalPrompter* viewer_approvals() const override { return approvals_.get(); }
  const user_input::RemoteUserInputPrompter* viewer_questions() const override { return questions_.get(); }
  std::optional<std::string> own_provider() const override { return provider(); }
  [[nodiscard]] dovek_async::Async<dovek_protocol::v1::ThreadInfo> listed_thread() const override;
  // None while a turn holds the conversation: the stage describes it from its activity then.
  [[nodiscard]] dovek_async::Async<std::optional<std::filesystem::path>> listed_transcript() const override;
  [[nodiscard]] dovek_async::Async<std::shared_ptr<const backend::Session>> side_conversation() const override;

  // What an upgrade and a retirement ask of it. Its open canvases are the running
  // previews of its canvas manager that its saved history knows.
  void resume_work() const override;
  [[nodiscard]] dovek_async::Async<std::expected<std::vector<canvas_recovery::OpenCanvas>, error::Error>>
  canvases_to_hand_over() const override;
  [[nodiscard]] dovek_async::Async<std::expected<void, std::string>> retire_previews() const override;
  [[nodiscard]] dovek_async::Async<std::optional<dovek_protocol::v1::WorkingSession>> work_besides_previews()
      const override;

  const std::filesystem::path& cwd() const { return identity_.cwd; }
  // The conversation's model and its provider as last published: at loading, at a model switch
  // and at the end of each turn. Never waits for a running turn.
  std::string model() const;
  std::string provider() const;
  bool unattended() const { return unattended_; }
  // The thread as clients are told of it: no settings, no viewer token.
  dovek_protocol::v1::ThreadInfo thread_info() const;
  // The thread as a start, resume, fork or side-conversation reply gives it: with its settings.
  dovek_protocol::v1::ThreadInfo thread_reply() const;
  // Where the session's tools ask their approvals and questions of the attached client.
  const approval::RemoteApprovalPrompter& approvals() const { return *approvals_; }
  const user_input::RemoteUserInputPrompter& questions() const { return *questions_; }
  // Switches the conversation to `model` before a turn, under the conversation hold (`held`):
  // "invalid model" (code 3) for a blank or over-long name, the model-save error when the change
  // cannot be recorded.
  [[nodiscard]] std::expected<void, dovek_protocol::v1::Error> switch_model(const LoopHold::Held& held,
                                                                            std::string_view model) const;
  std::shared_ptr<approval::RemoteApprovalPrompter> shared_approvals() const { return approvals_; }
  std::shared_ptr<user_input::RemoteUserInputPrompter> shared_questions() const { return questions_; }
  // Plan mode on for mode 2, off for 1, unless a turn runs or holds the conversation; whether
  // it was applied. Decided on the session's loop.
  [[nodiscard]] dovek_async::Async<bool> set_mode_if_idle(dovek_protocol::v1::SessionMode mode) const;
  // The turn-state slot.
  const TurnState& turns() const { return turns_; }
  // The conversation hold: held by the running turn for its whole engine run, taken without
  // waiting by a fork, waited for by brief readers.
  const LoopHold& conversation_hold() const { return conversation_; }
  // The conversation, for the holder of the conversation hold.
  dovek_core::session::ChatSession& chat(const LoopHold::Held& held) const;
  // Publishes the conversation's settings, under the conversation hold (`refresh_settings`).
  void publish_settings(const LoopHold::Held& held) const { refresh_settings(held); }

  // Settings as clients see them. The published record lives on the session's loop, which
  // publishes a copy for readers anywhere: `settings` reads that copy. A record published without a
  // permission mode keeps the published one; an unchanged record leaves the revision alone and
  // tells nobody, a changed one raises it and goes to every subscriber as `ThreadSettingsChanged`,
  // in the loop's order. Publishing from another loop queues the record there.
  dovek_protocol::v1::ThreadSettings settings() const;
  void publish_settings(dovek_protocol::v1::ThreadSettings next) const;
  // The settings once everything published before this call has been: read on the loop.
  [[nodiscard]] dovek_async::Async<dovek_protocol::v1::ThreadSettings> published_settings() const;
  void refresh_settings(const LoopHold::Held& held) const;
  // Copies the published serving mode into the conversation, under the conversation hold: a
  // speed change made while a turn ran takes effect when it ends.
  void adopt_published_speed(const LoopHold::Held& held) const;
  // Withdraws the pending prompt suggestion.
  void invalidate_suggestion() const { suggestion_.invalidate(); }
  // The saved permission mode of the session's overlay, read on `blocking` and published with the
  // modes a client may choose; "Could not read session permissions" (code 6) when the overlay
  // cannot be read.
  [[nodiscard]] dovek_async::Async<std::expected<void, dovek_protocol::v1::Error>> restore_dovek_permissions(
      dovek_async::Executor blocking) const;
  // In Ask mode: who a turn's tools ask before changes, and the folder they are labelled with.
  struct Consent {
    std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> prompter;
    std::string label;
  };
  std::optional<Consent> consent_prompter() const;
  // The transcript a saved session writes; none for a side conversation or an unsaved one.
  const std::optional<std::filesystem::path>& transcript_path() const { return transcript_; }

  // Loading's parts, handed over once before the session is shared.
  void equip(SessionParts parts);
  const SessionParts& parts() const { return parts_; }
  // Held by MCP discovery, reloads and computer-use refreshes, one at a time.
  const LoopHold& mcp_reload() const { return mcp_reload_; }
  // The last tool report, on the session's loop, and the hold of whoever makes the next one (see
  // live/tools.h).
  const backend::SessionActor<std::optional<dovek_protocol::v1::ThreadTools>>& tool_report() const {
    return tool_report_;
  }
  const LoopHold& tool_reporting() const { return tool_reporting_; }
  // The published goal is active; and the session is not in Plan mode.
  bool goal_is_active() const override;
  bool has_active_goal() const;

  // The work the session starts by itself.
  const OwnWork& own() const { return *own_; }
  // A ticket through the hub's way in for work of the session's own; none when refused now.
  std::optional<dovek_async::Admission::Ticket> admits_own_work() const;
  // Plugs in the sources of the session's own work and starts their tasks on `host`'s runtime;
  // once, before the session is shared.
  static void start_own_work(const std::shared_ptr<const LiveSession>& session, OwnWorkSources sources,
                             const TurnHost& host);
  // The input ids used in this session; on its loop.
  const InputIds& input_ids() const { return input_ids_; }
  // Attaches `client` in place of the viewer before it, shown the prompts still waiting; the
  // thread with the new viewer token. On the session's loop, which attaches one at a time.
  [[nodiscard]] std::expected<dovek_protocol::v1::ThreadInfo, dovek_protocol::v1::Error> subscribe(
      subscribers::ClientId client, const transport::Outbound& outbound, subscribers::Watcher watcher) const;

  // The binding to the saved transcript; none for a session without a writer.
  const std::shared_ptr<const saved::Binding>& saved() const { return saved_; }
  // The session's title task, asked for by its first message; none for a side conversation.
  const std::shared_ptr<dovek_runtime::session_title::SessionTitle>& title() const { return title_; }

  // The session's canvas work in progress, as a wait for its end; shut-down waits for it last.
  // Replaces (and forgets) the one before.
  void set_canvas_work(std::function<dovek_async::Async<void>()> wait) const;
  // Held by one canvas request or shell stop at a time, and by a clear while it moves the
  // session's processes away.
  const LoopHold& canvas_hold() const { return canvas_hold_; }

  // The project context its turns resolve afresh, made at its first turn; under the conversation
  // lock (`held`).
  std::shared_ptr<const projects::context::ProjectContext>& project_context(const LoopHold::Held& held) const {
    (void)held;
    return project_context_;
  }

  // The chance of a suggestion after the last completed turn.
  const SuggestionSlot& suggestion() const { return suggestion_; }

  // The computer-use services of the session's browser; none when it has none. On the session's
  // loop: its turns set them and a login fill reads them there.
  std::shared_ptr<const browser_action::ComputerUse> computer_use() const;
  void set_computer_use(std::shared_ptr<const browser_action::ComputerUse> services) const;

  // Set once the session has been shut down.
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Whether the conversation has a transcript on disk to copy; under the conversation hold.
  bool has_saved_transcript(const LoopHold::Held& held) const;
  // Writes a copy of the transcript (cut after `boundary` when given) as a new session working in
  // `cwd`; its id, or the storage error's text. Blocking; under the conversation hold.
  [[nodiscard]] std::expected<std::string, std::string> fork_transcript(const LoopHold::Held& held,
                                                                        const dovek_config::paths::Paths& paths,
                                                                        std::filesystem::path cwd,
                                                                        std::optional<std::string> boundary) const;
  // A side conversation branched from this conversation's history and prompt, on `config` with
  // `jwt`, under the conversation hold (`held`); none when there is no history yet.
  [[nodiscard]] std::expected<std::optional<dovek_core::session::ChatSession>, std::string> branch_side(
      const LoopHold::Held& held, const dovek_config::Config& config, std::string jwt) const;

  // The side slot: at most one side conversation of this main session, on the session's loop. An
  // open keeps the slot busy until its reply, so that two opens give one side conversation; a
  // shut-down keeps it busy while the side conversation ends; a take waits for both.
  class SideHold;
  // Waits while the slot is busy, then keeps it busy until the hold goes.
  [[nodiscard]] dovek_async::Async<SideHold> hold_side() const;
  [[nodiscard]] dovek_async::Async<std::shared_ptr<const LiveSession>> side() const;
  void set_side(std::shared_ptr<const LiveSession> side) const;
  // Empties the side slot once it is not busy.
  [[nodiscard]] dovek_async::Async<std::shared_ptr<const backend::Session>> take_side() const override;

 private:
  LoopHold conversation_;
  std::unique_ptr<dovek_core::session::ChatSession> chat_;
  // The published record, on the session's loop, and the copy the loop publishes of it.
  backend::SessionActor<dovek_protocol::v1::ThreadSettings> settings_;
  using SettingsCopy = std::atomic<std::shared_ptr<const dovek_protocol::v1::ThreadSettings>>;
  std::shared_ptr<SettingsCopy> settings_copy_;
  std::optional<std::filesystem::path> transcript_;
  SessionParts parts_;
  LoopHold mcp_reload_;
  backend::SessionActor<std::optional<dovek_protocol::v1::ThreadTools>> tool_report_;
  LoopHold tool_reporting_;
  const Identity identity_;
  const bool side_;
  const bool unattended_;
  subscribers::Subscribers subscribers_;
  std::shared_ptr<approval::RemoteApprovalPrompter> approvals_;
  std::shared_ptr<user_input::RemoteUserInputPrompter> questions_;
  mutable std::atomic<bool> closed_{false};
  struct SideSlot {
    SideSlot();
    std::shared_ptr<const LiveSession> side;
    bool busy = false;
    // Told when the slot stops being busy.
    std::shared_ptr<dovek_async::Waiters> freed;
  };
  backend::SessionActor<SideSlot> side_slot_;
  InputIds input_ids_;
  std::shared_ptr<dovek_runtime::session_title::SessionTitle> title_;
  std::shared_ptr<const saved::Binding> saved_;
  // On the session's loop.
  struct CanvasWork {
    std::function<dovek_async::Async<void>()> wait;
  };
  backend::SessionActor<CanvasWork> canvas_work_;
  LoopHold canvas_hold_;
  TurnState turns_;
  SuggestionSlot suggestion_;
  mutable std::shared_ptr<const browser_action::ComputerUse> computer_use_;
  std::unique_ptr<OwnWork> own_;
  mutable std::weak_ptr<const LiveSession> self_;  // set once by start_own_work, before the session is shared
  mutable std::shared_ptr<const projects::context::ProjectContext> project_context_;  // conversation hold
};

class LiveSession::SideHold {
 public:
  explicit SideHold(backend::SessionActor<SideSlot> slot) : slot_(std::move(slot)) {}
  SideHold(SideHold&& o) noexcept : slot_(std::exchange(o.slot_, std::nullopt)) {}
  SideHold& operator=(SideHold&&) = delete;
  ~SideHold();

 private:
  std::optional<backend::SessionActor<SideSlot>> slot_;
};

}  // namespace dovek_app_server::live
