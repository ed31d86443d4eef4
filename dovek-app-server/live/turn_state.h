#pragma once

// The turn-state slot of a live session (empty, or the one turn it runs), what a turn needs of
// the server around the session, and what a turn runs. The start and the run of a turn are
// live/turn_task.h's.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-app-server/backend/session_loop.h"
#include "dovek-app-server/live/loop_hold.h"
#include "dovek-app-server/live/prepare.h"
#include "dovek-app-server/live/preparing.h"
#include "dovek-core/gateway/chat/read_pace.h"
#include "dovek-core/session/turns/input.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-runtime/automations/automations.h"
#include "execution-contracts/cancel.h"

namespace dovek_async {
class Runtime;
}

namespace dovek_runtime {
class Error;
}
namespace dovek_runtime::credentials {
class CredentialProvider;
}
namespace dovek_tools::canvas {
class CanvasManager;
}
namespace dovek_tools::shell_process {
class ShellProcessManager;
struct ShellProcessInfo;
}  // namespace dovek_tools::shell_process

namespace dovek_app_server::completion_outbox {
class Outbox;
}
namespace dovek_runtime::root_messaging::delivery {
struct RootMessageDelivery;
}

namespace dovek_app_server::live::steering {
class Steering;
}
namespace dovek_app_server::projects::context {
class ProjectContext;
}

namespace dovek_app_server::live {

class LiveSession;
struct RunningTurn;

// What a turn needs of the server around the session.
struct TurnHost {
  dovek_async::Runtime* runtime = nullptr;  // none: turns are refused
  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials;
  std::shared_ptr<const dovek_config::Config> config;
  std::optional<dovek_config::paths::Paths> paths;
  uint64_t output_limit = 0;
  // Where finished turns are queued for remote control; none when the server keeps no outbox.
  std::shared_ptr<completion_outbox::Outbox> outbox;
  // Input preparation: the project skill folders of a session's working folder (none: no
  // project skills; blocking), the host's visuals and the connection's attachment imports.
  std::function<std::vector<std::filesystem::path>(const std::filesystem::path& folder)> project_skill_dirs;
  std::shared_ptr<const VisualLibrary> visuals;
  // Readies a session's local canvas server through its canvas manager; none: the host starts
  // none.
  std::function<dovek_async::Async<std::expected<void, std::string>>(
      std::shared_ptr<dovek_tools::canvas::CanvasManager> manager)>
      start_canvas;
  std::shared_ptr<const ImportClaims> imports;
  // Brings the session's MCP tools up to date before a turn's work; cut short (cancelled) when the
  // turn is interrupted first. None: the session's tools are fixed.
  std::function<dovek_async::Async<void>()> mcp_current;
  // Looks for the session's own work once the last input being prepared has ended; none: the
  // session has none.
  std::function<void(const std::shared_ptr<const LiveSession>&)> resume_work;
  // Makes the project context of a session working in a folder, given its extra context text
  // before any project block; none: the server keeps no projects for its sessions.
  std::function<std::shared_ptr<const projects::context::ProjectContext>(const std::filesystem::path& cwd,
                                                                         std::optional<std::string> base_text)>
      project_context;
  bool suggestion = false;  // a completed turn may get one suggestion (for a client of full external-session support)
  // The requesting client presents responses in a graphical chat application: each of its turn
  // starts records it on the conversation, whose response-presentation instructions follow it.
  bool presentation = false;
  dovek_core::gateway::chat::ReadPace model_read_pace;  // the origin's
  bool model_read_keeps_deltas = false;                 // the origin's
};

inline constexpr const char* kTurnRunning = "a turn is already running";
inline constexpr const char* kPreparationCancelled = "Turn preparation was cancelled";
inline constexpr const char* kNothingToSteer = "No turn is running to add this to";

class InputIds;

// What a work item that is not the model's reply runs with: the session, its conversation held
// for the whole work, and the turn's id, interrupt, shells and host.
struct WorkContext {
  std::shared_ptr<const LiveSession> session;
  LoopHold::Held* chat = nullptr;
  std::string turn_id;
  dovek_execution_contracts::cancel::CancelToken cancel;
  std::shared_ptr<dovek_tools::shell_process::ShellProcessManager> shells;
  TurnHost host;
};

// What a turn runs and why it began: the engine answering a prepared input, a compaction of the
// history asked for by a client, or a work item of its own (a user's shell command, a login fill).
struct TurnWork {
  dovek_core::session::UserInput input;  // read only when the engine answers it
  bool compaction = false;
  // The work item, run in place of the engine with the conversation held.
  std::function<dovek_async::Async<void>(WorkContext&)> item;
  // A user's shell command: it does not wait for the session's MCP tools.
  bool shell = false;
  // The cause the viewers are told in `TurnStarted`; only its cause is read.
  dovek_protocol::v1::TurnStarted cause;
  // A user message or a goal continuation: input sent meanwhile joins it.
  bool steerable = false;
  bool goal = false;
  // The automation run this is: its end is recorded, and automation_update is withheld.
  std::optional<dovek_runtime::automations::AutomationRun> automation_job;
  // The peer delivery this turn answers.
  std::shared_ptr<const dovek_runtime::root_messaging::delivery::RootMessageDelivery> peer;
};

// The turn-state slot: empty, or the running turn. The slot lives on the session's loop and is
// filled and emptied there only under its work hold, which a fork keeps for its whole length so
// that no turn begins meanwhile. After every change the loop publishes a copy of what others read
// (whether a turn runs and which, the slot closed, the host, the shells), so that `running` and
// the other readers need not reach the loop.
class TurnState {
 public:
  explicit TurnState(backend::SessionLoop loop = backend::SessionLoop(std::nullopt));
  ~TurnState();

  // Kept by whoever begins or ends a turn, or must know that none does meanwhile.
  const LoopHold& work_hold() const { return work_; }
  bool running() const;
  bool closed() const;
  // What the session's own turns run with: the server of the latest client request.
  std::optional<TurnHost> host() const;
  // Queued on the loop.
  void set_host(const TurnHost& host) const;
  // The running turn takes steering, and is `turn_id` when one is named.
  bool steerable(std::optional<std::string_view> turn_id) const;
  // On the loop: claims `input_id` and queues the input for the running turn, both only while it
  // still runs.
  [[nodiscard]] std::expected<void, dovek_protocol::v1::Error> steer(std::optional<std::string_view> turn_id,
                                                                     const InputIds& ids, const std::string& input_id,
                                                                     dovek_core::session::UserInput input) const;
  // Cancels the running turn (only the one named, when a turn id is given); whether one was.
  bool interrupt(std::optional<std::string_view> turn_id) const;
  // Under the work hold: closes the slot and the preparations to new turns, and cancels the
  // running turn and the preparations under way; whether a turn was running.
  [[nodiscard]] dovek_async::Async<bool> close() const;
  // After `close`: waits for the task of the turn it stopped.
  [[nodiscard]] dovek_async::Async<void> await_stopped() const;
  // Where the running turn's own records begin in its session's transcript (0: the transcript
  // had no file yet), everything before it written by earlier work; none while no turn runs,
  // before the turn begins writing, or when the transcript could not be measured.
  std::optional<uint64_t> transcript_start() const;
  // Records that position for the running turn `turn_id`, unless it has one already: a work item
  // that runs the engine begins writing twice. Queued on the loop.
  void mark_transcript_start(std::string_view turn_id, uint64_t at) const;
  // The inputs being prepared for a turn; on the loop.
  const next::Preparations& preparations() const { return preparations_; }
  // The session's shell processes; none before its first turn (a user's command is one).
  std::shared_ptr<dovek_tools::shell_process::ShellProcessManager> shells() const;
  // Moves every process of `from` into the session's table (made now when it has none yet); they
  // keep running and belong to this session from now on. Queued on the loop.
  void adopt_shells(const LiveSession& session,
                    std::shared_ptr<dovek_tools::shell_process::ShellProcessManager> from) const;

 private:
  friend struct TurnStarter;
  using Running = RunningTurn;
  // What others read of the slot, as the loop last published it.
  struct View {
    bool closed = false;
    std::shared_ptr<const TurnHost> host;
    std::shared_ptr<dovek_tools::shell_process::ShellProcessManager> shells;
    // The running turn: its id, its interrupt, its steering's turn and where its records begin.
    std::optional<std::string> turn_id;
    dovek_execution_contracts::cancel::CancelToken cancel;
    std::optional<std::string> steering;
    std::optional<uint64_t> transcript_start;
  };
  using ViewCell = std::atomic<std::shared_ptr<const View>>;
  struct Slot {
    explicit Slot(std::shared_ptr<ViewCell> view);
    ~Slot();
    std::unique_ptr<Running> running;
    std::unique_ptr<Running> stopped;  // taken out by `close`
    bool closed = false;
    std::shared_ptr<const TurnHost> host;
    // The session's shell processes, made at its first turn.
    std::shared_ptr<dovek_tools::shell_process::ShellProcessManager> shells;
    std::shared_ptr<ViewCell> view;
    // Copies the slot out for readers elsewhere; after every change.
    void publish() const;
  };
  std::shared_ptr<const View> view() const { return view_->load(std::memory_order_acquire); }
  // The slot, for code on the session's loop.
  Slot& slot() const { return slot_.on_loop(); }
  // As a turn begins: the session's shell processes, those its loading gave it or made now.
  static std::shared_ptr<dovek_tools::shell_process::ShellProcessManager> begin_shells(
      Slot& slot, const std::shared_ptr<dovek_tools::shell_process::ShellProcessManager>& given,
      const std::string& session_id);
  LoopHold work_;
  std::shared_ptr<ViewCell> view_;
  backend::SessionActor<Slot> slot_;
  next::Preparations preparations_;
};

}  // namespace dovek_app_server::live
