#pragma once

// A loaded thread whose turns a coding agent of another maker runs. The session keeps the
// program's own transcript: it writes the user's messages itself when a turn starts, and mirrors
// the agent's replies, tool runs and turn ends from the agent's events, which one listener task
// reads for the session's whole life. Everything it keeps (its state, driver, settings,
// preparation, listener and tasks) is touched on the session's loop only; operations that feed
// the agent input, and then those on the state, take their turns there one at a time.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/fwd.h"
#include "async/serial.h"
#include "async/task.h"
#include "dovek-app-server/backend/external/agent.h"
#include "dovek-app-server/backend/session.h"
#include "dovek-app-server/completion_outbox.h"
#include "dovek-app-server/subscribers.h"
#include "dovek-app-server/transport.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "execution-contracts/cancel.h"
#include "session-store/records/format/images.h"
#include "session-store/root_agents.h"
#include "session-store/writer.h"

namespace dovek_runtime::credentials {
class CredentialProvider;
}
namespace dovek_app_server::approval {
class RemoteApprovalPrompter;
}
namespace dovek_app_server::user_input {
class RemoteUserInputPrompter;
}
namespace dovek_app_server::saved {
class Binding;
}
namespace dovek_session_store::format {
struct Record;
}

namespace dovek_app_server::backend::external {

using CancelToken = dovek_execution_contracts::cancel::CancelToken;
using dovek_session_store::writer::SessionWriter;

inline constexpr size_t kInteractionSlots = 16;
inline constexpr size_t kMaxMessageBytes = 4'194'304;
inline constexpr size_t kMaxQueued = 16;
inline constexpr uint64_t kEventOutputLimit = 16'384;

inline constexpr const char* kAgentExited = "External agent exited; resume the saved session to reconnect";
inline constexpr const char* kTurnRunning = "a turn is already running";
inline constexpr const char* kPreparationCancelled = "Turn preparation was cancelled";
inline constexpr const char* kInputIdUsed = "input id has already been used";
inline constexpr const char* kInteractionLimit = "External agent exceeded the pending interaction limit";
inline constexpr const char* kOutputLimit = "External agent output exceeded the session limit";
inline constexpr const char* kTurnNotCompleted =
    "External agent could not complete the turn; check its native login and configuration";

// An input accepted for a turn that has not started: kept whole while it waits in the queue.
struct PreparedInput {
  std::string id;  // becomes the turn id
  std::string text;
  dovek_harness::input::Input native;
  std::vector<dovek_session_store::format::PersistedImage> attachments;
  bool interactive = false;
};

// The running turn.
struct NativeTurn {
  std::string id;
  std::string native_id;  // empty until the agent reports it
  std::optional<std::string> reply_to;
  std::optional<completion_outbox::OutboxTicket> ticket;
  uint64_t start_len = 0;
  std::optional<std::string> failure;
  std::map<std::string, PreparedInput> pending_steers;
  CancelToken cancel;
  bool interactive = false;
};

using ItemKey = std::pair<std::string, std::string>;  // native turn id, item id

// What the session's turns and transcript are: on its loop, reached in the turns of `with_state`.
struct ExternalState {
  ExternalState(SessionWriter w, std::optional<dovek_session_store::root_agents::ActiveRoot> r)
      : writer(std::move(w)), root(std::move(r)) {}

  SessionWriter writer;
  std::deque<PreparedInput> queued;
  std::optional<std::pair<std::string, std::string>> pending_fork;  // native identity, message id
  std::optional<dovek_session_store::root_agents::ActiveRoot> root;
  std::optional<NativeTurn> turn;
  std::set<std::string, std::less<>> input_ids;
  std::map<std::string, std::string> native_turns;  // native turn id to turn id
  std::map<ItemKey, std::string> native_items;      // text gathered from deltas
  std::map<ItemKey, std::string> open_tools;        // tool name
};

using Error = dovek_protocol::v1::Error;

inline Error error(dovek_protocol::v1::ErrorCode code, std::string text) { return Error{code, std::move(text)}; }

// One of the session's slots for pending interactions, given back when it goes.
class InteractionPermit {
 public:
  explicit InteractionPermit(std::shared_ptr<std::atomic<size_t>> free) : free_(std::move(free)) {}
  InteractionPermit(InteractionPermit&&) noexcept = default;
  InteractionPermit& operator=(InteractionPermit&&) = delete;
  ~InteractionPermit() {
    if (free_) free_->fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  std::shared_ptr<std::atomic<size_t>> free_;
};

class ExternalSession final : public Session, public std::enable_shared_from_this<ExternalSession> {
  struct Private {};

 public:
  struct Parts {
    std::shared_ptr<Agent> agent;
    SessionWriter writer;
    std::optional<dovek_session_store::root_agents::ActiveRoot> root;
    std::string account;
    std::set<std::string, std::less<>> input_ids;
    std::shared_ptr<completion_outbox::Outbox> outbox;
    std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials;
    dovek_async::Executor ex;        // where the listener and the session's tasks run
    dovek_async::Executor blocking;  // the blocking pool, for the file work of attachments and turns
  };

  // Makes the session and starts its listener.
  static std::shared_ptr<const ExternalSession> create(Parts parts);
  ExternalSession(Private, Parts parts);
  ~ExternalSession() override;

  // Session
  Kind kind() const override { return Kind::External; }
  const std::string& thread_id() const override { return info_.thread_id; }
  const std::string& session_id() const override { return info_.session_id; }
  const std::string& account_id() const override { return account_; }
  bool is_side() const override { return false; }
  const subscribers::Subscribers& subscribers() const override { return subscribers_; }
  void unsubscribe(uint64_t client) const override;
  bool is_working() const override;
  bool turn_running() const override;
  [[nodiscard]] dovek_async::Async<std::optional<dovek_protocol::v1::WorkingSession>> keeps_loaded() const override;
  [[nodiscard]] dovek_async::Async<void> shut_down() const override;
  // The requests on its conversation, the agent's way (backend/external/turns.cpp, rewind.cpp):
  // each claims the uploads its input names and, once the agent has it, lets them go.
  [[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::TurnStartResponse, dovek_protocol::v1::Error>>
  start_turn(const Requester& from, dovek_protocol::v1::TurnStartRequest request) const override;
  [[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::Accepted, dovek_protocol::v1::Error>> steer_turn(
      const Requester& from, dovek_protocol::v1::TurnSteerRequest request) const override;
  // The replacement's uploads stay claimable: the client sends it as a turn afterwards.
  [[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ThreadInfo, dovek_protocol::v1::Error>>
  rewind_turn(const Requester& from, dovek_protocol::v1::ThreadRewindRequest request) const override;
  // The signed-in account must be the session's own; then the agent's settings change
  // (backend/external/settings.cpp).
  [[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ThreadSettings, dovek_protocol::v1::Error>>
  update_settings(const Requester& from, dovek_protocol::v1::ThreadSettingsUpdateRequest request) const override;
  const approval::RemoteApprovalPrompter* viewer_approvals() const override { return approvals_.get(); }
  const user_input::RemoteUserInputPrompter* viewer_questions() const override { return questions_.get(); }
  [[nodiscard]] dovek_async::Async<std::shared_ptr<Agent>> agent() const override;
  std::shared_ptr<const ExternalSession> agent_session() const override { return shared_from_this(); }
  // A fresh agent conversation: its provider and serving speed are the agent's own and are not
  // asked for again.
  [[nodiscard]] dovek_async::Async<std::optional<dovek_protocol::v1::ThreadStartRequest>> fresh_start() const override;
  [[nodiscard]] dovek_async::Async<dovek_protocol::v1::ThreadInfo> listed_thread() const override;
  // Its transcript, which the agent's turns write as they report: there is always one.
  [[nodiscard]] dovek_async::Async<std::optional<std::filesystem::path>> listed_transcript() const override;
  // Accepted when a running turn or a preparation was interrupted; never fails.
  [[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::Accepted, dovek_protocol::v1::Error>>
  interrupt_turn(dovek_protocol::v1::TurnInterruptRequest request) const override;

  // The agent and the settings are the session's loop's (`loop().here()`), as is `thread_info`.
  std::shared_ptr<Agent> driver() const;
  // Only a native fork replaces the agent.
  void replace_driver(std::shared_ptr<Agent> agent) const;
  dovek_protocol::v1::ThreadSettings settings() const;
  // Changes the settings, raises the revision and gives the new settings.
  template <class F>
  dovek_protocol::v1::ThreadSettings change_settings(F change) const {
    change(settings_);
    ++settings_.revision;
    return settings_;
  }
  dovek_protocol::v1::ThreadInfo thread_info() const;
  // The settings, asked for from any loop.
  [[nodiscard]] dovek_async::Async<dovek_protocol::v1::ThreadSettings> current_settings() const;
  const std::string& cwd() const { return info_.cwd; }
  const approval::RemoteApprovalPrompter& approvals() const { return *approvals_; }
  const user_input::RemoteUserInputPrompter& questions() const { return *questions_; }
  bool disconnected() const { return disconnected_.load(std::memory_order_acquire); }
  uint64_t saved_len() const { return saved_len_.load(std::memory_order_acquire); }
  // Where its transcript and the tool outputs it spools are; fixed for the session's life.
  const std::filesystem::path& transcript_path() const { return transcript_path_; }
  const std::filesystem::path& spool_dir() const { return spool_dir_; }
  // What feeds the agent input or settings (a turn start, a steer, an edit, a model or
  // permission change) takes its turn here for its whole run, on the session's loop; before any
  // turn of `with_state`.
  const dovek_async::Serial& inputs() const { return inputs_; }
  // Runs `fn(ExternalState&)` on the session's loop in its turn among the operations on the
  // state, and gives what it gives (a value, or an Async<T> awaited within the turn): none of the
  // others runs until it has ended, across its waits too. Not from within such a turn.
  template <class F>
  auto with_state(F fn) const {
    return loop().call(
        [self = shared_from_this(), fn = std::move(fn)]() mutable { return in_turn(std::move(self), std::move(fn)); });
  }

  // Attaches a client: the thread with current settings, then the approvals and the questions
  // still waiting, replayed to it alone. On the session's loop, which attaches one at a time.
  [[nodiscard]] std::expected<dovek_protocol::v1::ThreadInfo, Error> subscribe(subscribers::ClientId client,
                                                                               const transport::Outbound& outbound,
                                                                               subscribers::Watcher watcher) const;
  // One notification to every subscriber.
  void notify(dovek_protocol::v1::Notification notification) const;
  bool is_preparing() const;
  bool model_differs(std::string_view model) const;

  // Checks a client's input for a turn or a steer; `model` only for a turn start.
  [[nodiscard]] std::expected<dovek_protocol::v1::TurnInput, Error> checked_input(
      std::string_view thread_id, std::optional<dovek_protocol::v1::TurnInput> input,
      const std::optional<std::string>& model) const;

  // Begins a native turn within a turn of `with_state`: the user's message is written (on the
  // blocking pool) and the turn opened before the agent is asked; an agent that refuses fails the turn, which still
  // gives its id.
  [[nodiscard]] dovek_async::Async<std::expected<std::string, Error>> start_turn(ExternalState& s,
                                                                                 PreparedInput input) const;
  void bind_native_turn(ExternalState& s, const std::string& turn_id, std::string native_id) const;
  // Closes the session when `turn_id` still runs 10 seconds from now.
  void interrupt_backstop(std::string turn_id) const;
  [[nodiscard]] dovek_async::Async<void> stop_if_current(std::string turn_id) const;
  [[nodiscard]] dovek_async::Async<void> close() const;
  [[nodiscard]] dovek_async::Async<void> stop_tasks() const;
  [[nodiscard]] dovek_async::Async<std::optional<dovek_protocol::v1::WorkingSession>> working_report() const;

  // Ends the running turn (within a turn of `with_state`); no turn: nothing. A completed turn's
  // record in the completion outbox is made on the blocking pool before its end is announced.
  [[nodiscard]] dovek_async::Async<void> finish(ExternalState& s,
                                                dovek_session_store::format::NativeTurnOutcome outcome,
                                                std::optional<std::string> error) const;
  // Fails the running turn and forgets the open tools.
  [[nodiscard]] dovek_async::Async<void> fail_turn(std::string text) const;
  // When the turn of `native_id` still runs: the agent is lost, the turn fails with `text` and
  // the agent is stopped.
  [[nodiscard]] dovek_async::Async<void> finish_turn(std::string native_id, std::string text) const;
  // One slot for a pending interaction, without waiting; none when all are taken.
  std::optional<InteractionPermit> try_interaction_permit() const;
  // Handles one event of the agent; the listener waits for each.
  [[nodiscard]] dovek_async::Async<void> handle_event(dovek_harness::event::Event event) const;
  // Appends a record; a failure is logged and gives the record back unchanged.
  dovek_session_store::format::Record record(ExternalState& s, dovek_session_store::format::Record r) const;
  // Starts the listener on the current agent; a listener started before is let go.
  void listen() const;
  // Registers the attachment preparation of input `id`; none while another one runs.
  [[nodiscard]] dovek_async::Async<std::optional<CancelToken>> begin_preparation(std::string id) const;
  // Drops the registration; on the session's loop after what was asked of it before.
  void end_preparation() const;
  // Cancels the preparation when no turn id is given or it is the preparation's; whether it did.
  [[nodiscard]] dovek_async::Async<bool> cancel_preparation(std::optional<std::string> turn_id) const;
  // Runs `task` among the session's tasks, which close ends.
  void spawn_task(dovek_async::Async<void> task) const;

  // Marks the agent lost.
  void mark_disconnected() const { disconnected_.store(true, std::memory_order_seq_cst); }
  void refresh_saved_len(const ExternalState& s) const;
  void set_saved_len(uint64_t len) const { saved_len_.store(len, std::memory_order_release); }
  const dovek_async::Executor& executor() const { return ex_; }
  const dovek_async::Executor& blocking() const { return blocking_; }

 private:
  static dovek_async::Async<void> listen_loop(std::weak_ptr<const ExternalSession> weak, std::shared_ptr<Agent> agent);
  template <class F, class R = std::invoke_result_t<F&, ExternalState&>>
  static auto in_turn(std::shared_ptr<const ExternalSession> self, F fn)
      -> dovek_async::Async<typename dovek_async::detail::CallResult<R (*)()>::type> {
    auto waiting = self->turns_.turn();
    auto turn = co_await std::move(waiting);
    if constexpr (dovek_async::detail::IsAsync<R>::value) {
      auto running = fn(*self->state_);
      co_return co_await std::move(running);
    } else {
      co_return fn(*self->state_);
    }
  }
  [[nodiscard]] dovek_async::Async<void> handle_turn_event(dovek_harness::event::Event event) const;
  // The event within the state's turn; the agent to stop once the turn has ended, if any.
  [[nodiscard]] dovek_async::Async<std::shared_ptr<Agent>> turn_event(ExternalState& s,
                                                                      dovek_harness::event::Event event) const;
  [[nodiscard]] dovek_async::Async<void> handle_interaction(dovek_harness::event::Event event) const;
  [[nodiscard]] dovek_async::Async<void> close_in_turn(ExternalState& s) const;
  // `fail_turn` and `finish_turn` within the state's turn.
  [[nodiscard]] dovek_async::Async<void> fail_in_turn(ExternalState& s, std::string text) const;
  [[nodiscard]] dovek_async::Async<std::shared_ptr<Agent>> lose_turn(ExternalState& s, std::string native_id,
                                                                     std::string text) const;
  void commit_steer(ExternalState& s, const std::string& turn_id, const std::string& input_id) const;
  void tool_event(ExternalState& s, const std::string& turn_id, const dovek_harness::event::Event& event) const;
  void commit_reply(ExternalState& s, const std::string& turn_id, const std::string& item_id,
                    const std::string& text) const;
  void release_queued(ExternalState& s) const;
  void update_busy(const ExternalState& s) const;

  dovek_protocol::v1::ThreadInfo info_;
  std::string account_;
  subscribers::Subscribers subscribers_;
  std::shared_ptr<approval::RemoteApprovalPrompter> approvals_;
  std::shared_ptr<user_input::RemoteUserInputPrompter> questions_;
  std::shared_ptr<const saved::Binding> saved_;
  std::filesystem::path transcript_path_;
  std::filesystem::path spool_dir_;
  std::shared_ptr<completion_outbox::Outbox> outbox_;
  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials_;
  dovek_async::Executor ex_;
  dovek_async::Executor blocking_;
  std::shared_ptr<std::atomic<size_t>> interaction_slots_ = std::make_shared<std::atomic<size_t>>(kInteractionSlots);
  mutable std::atomic<uint64_t> saved_len_{0};
  // The session's loop's.
  mutable std::shared_ptr<Agent> driver_;
  mutable dovek_protocol::v1::ThreadSettings settings_;
  dovek_async::Serial inputs_;
  dovek_async::Serial turns_;
  std::unique_ptr<ExternalState> state_;
  // Mirrored from `state`: a turn, and a turn or an open tool.
  mutable std::atomic<bool> turn_{false};
  mutable std::atomic<bool> busy_{false};
  // What only the session's loop touches.
  struct Slots {
    std::optional<std::pair<std::string, CancelToken>> preparation;
    std::optional<dovek_async::TaskHandle<void>> listener;
    std::vector<dovek_async::TaskHandle<void>> tasks;
  };
  SessionActor<Slots> slots_;
  // `preparation` is set, mirrored for the hub's synchronous checks.
  mutable std::shared_ptr<std::atomic<bool>> preparing_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::atomic<bool> disconnected_{false};
};

// The references a turn's start shows for the user's attachments: by the message's transcript
// position (none before the file exists) and their place in it.
[[nodiscard]] std::expected<std::vector<dovek_protocol::v1::AttachedFile>, Error> attachment_references(
    const std::vector<dovek_session_store::format::PersistedImage>& attachments, std::optional<uint64_t> position);
// The settings of a new external session on `agent`.
dovek_protocol::v1::ThreadSettings initial_settings(const Agent& agent);
// The text that describes a permission mode to clients.
const char* execution_policy(PermissionMode mode);

}  // namespace dovek_app_server::backend::external
