#pragma once

// The application events that feed the terminal interface, and the channel they travel on: any
// number of senders (copies share one channel), one receiver. A send after the receiver has gone
// fails and has no other effect.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "async/fwd.h"
#include "async/readiness.h"
#include "async/reply.h"
#include "dovek-chat/app/built_once.h"
#include "dovek-chat/app/sign_in.h"
#include "dovek-chat/app/workspace_entry.h"
#include "dovek-tui/display/agents.h"
#include "dovek-tui/voice.h"

namespace dovek_async {
class Subscription;
class Wakeup;
}  // namespace dovek_async

namespace dovek_project_instructions {
struct ProjectInstructionsContext;
}
namespace dovek_protocol::v1 {
struct ApprovalRequest;
struct TurnEvent;
enum class CloudTaskKind : int32_t;
enum class UserShellStatus : int32_t;
}  // namespace dovek_protocol::v1
namespace dovek_tui::display::user_input {
struct Questions;
struct Answers;
}  // namespace dovek_tui::display::user_input
namespace dovek_tui::display::settings {
struct SessionSettings;
}
namespace dovek_tui::approval::overlay {
enum class PromptChoice : uint8_t;
}

namespace dovek_chat::app::event {

// A text the interface shows as its update notice.
struct UpdateNotice {
  std::string text;
};

// The project instructions discovered after the first screen, with the flag the chat passed along.
struct ProjectInstructions {
  std::shared_ptr<const dovek_project_instructions::ProjectInstructionsContext> context;
  bool flag = false;
};

// Repaint the committed transcript for the terminal's new size; `generation` names the resize
// that asked for it, so that a repaint an older resize asked for can be told apart.
struct TranscriptRepaint {
  uint64_t generation = 0;
};

// The events of the server session follow. Payloads too big for this header travel behind a
// shared pointer to const: the route hands them over and never looks at them again.

// The daemon asks for an approval: install the overlay and answer through `reply`.
struct Approval {
  std::string approval_id;
  std::shared_ptr<const dovek_protocol::v1::ApprovalRequest> request;
  // Shared so that events stay copyable; the one sender is still used at most once.
  std::shared_ptr<dovek_async::ReplySender<dovek_tui::approval::overlay::PromptChoice>> reply;
};
// The daemon asks questions: answer with the answers, or with none when the user declines.
struct UserInput {
  std::string request_id;
  std::shared_ptr<const dovek_tui::display::user_input::Questions> questions;
  std::shared_ptr<dovek_async::ReplySender<std::optional<dovek_tui::display::user_input::Answers>>> reply;
};
// The open approval or question was resolved elsewhere: close it.
struct PromptWithdrawn {};

// What made the daemon start a turn this client did not start.
namespace cause {
struct Attachment {
  std::string name;
  std::string media_type;
  uint64_t size = 0;
  friend bool operator==(const Attachment&, const Attachment&) = default;
};
struct UserMessage {
  std::string text;
  std::vector<Attachment> attachments;
  friend bool operator==(const UserMessage&, const UserMessage&) = default;
};
enum class PeerKind : uint8_t { Request = 1, Notice = 2, Result = 3, Status = 4 };
struct Peer {
  std::string sender_session_id;
  std::string body;
  PeerKind kind = PeerKind::Request;
  friend bool operator==(const Peer&, const Peer&) = default;
};
struct Goal {
  friend bool operator==(const Goal&, const Goal&) = default;
};
struct Automation {
  std::string automation_id;
  std::string prompt;
  friend bool operator==(const Automation&, const Automation&) = default;
};
enum class CloudKind : uint8_t { Megaplan = 1, CloudTask = 2, Megareview = 3 };
struct CloudTaskResult {
  std::string task_id;
  CloudKind kind = CloudKind::CloudTask;
  friend bool operator==(const CloudTaskResult&, const CloudTaskResult&) = default;
};
struct ShellCommand {
  std::string command;
  friend bool operator==(const ShellCommand&, const ShellCommand&) = default;
};
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
// "request", "notice", "result", "status".
std::string_view label(PeerKind kind);
// "megaplan", "cloud_task", "megareview".
std::string_view label(CloudKind kind);
}  // namespace cause
using TurnCause = std::variant<cause::UserMessage, cause::Peer, cause::Goal, cause::Automation, cause::CloudTaskResult,
                               cause::ShellCommand, cause::Unknown>;

struct ForeignTurnStarted {
  std::string turn_id;
  TurnCause cause;
};

// An event of a turn of the followed thread, as the daemon sent it; the route passes on only
// those with something to show.
struct TurnEvent {
  std::string turn_id;
  std::shared_ptr<const dovek_protocol::v1::TurnEvent> event;
};
// The wrapped event belongs to a turn this client did not start.
struct ForeignTurn {
  std::string turn_id;
  TurnEvent event;
};

// The daemon took the steer input into the running turn.
struct SteerApplied {
  std::string input_id;
};
// The final outcome of a steer input.
struct SteerOutcome {
  std::string input_id;
  bool retained = false;
  bool turn_stopped = false;
};

namespace agents_update {
struct Snapshot {
  dovek_tui::display::agents::Snapshot agent;
};
struct Message {
  dovek_tui::display::agents::Message message;
  uint32_t pending = 0;
};
struct Pending {
  uint32_t pending = 0;
};
struct Cleared {};
}  // namespace agents_update
using AgentsUpdate =
    std::variant<agents_update::Snapshot, agents_update::Message, agents_update::Pending, agents_update::Cleared>;
struct Agents {
  AgentsUpdate update;
};

// A cloud task of the followed thread changed.
struct CloudTask {
  std::string task_id;
  dovek_protocol::v1::CloudTaskKind kind{};
  std::optional<std::string> status;
  std::optional<std::string> notice;
};

// The outcome of a shell command the user ran from the composer, as the server reported it.
struct ShellExecution {
  std::string command;
  std::string output;
  dovek_protocol::v1::UserShellStatus status{};
  std::optional<int32_t> exit_code;
  bool truncated = false;
  friend bool operator==(const ShellExecution&, const ShellExecution&) = default;
};
// Progress of watched work (a shell command of this client, by the id of its turn): a new output
// line (none: no line to show), or, once `finished` is set, its outcome.
struct WorkProgress {
  std::string id;
  std::optional<std::string> line;
  std::optional<ShellExecution> finished;
};

// The tools mirror changed (applied or not); redraw what shows it.
struct ToolsChanged {};
// A tool-server notice for the transcript.
struct ToolNotice {
  std::string text;
};
// The settings mirror took newer settings of the followed thread.
struct SessionSettingsHeard {
  std::shared_ptr<const dovek_tui::display::settings::SessionSettings> settings;
};

// The daemon's suggested next prompt after a turn.
struct PromptSuggestion {
  std::string session_id;
  std::string turn_id;
  int64_t request_id = 0;
  std::optional<std::string> suggestion;
};
// Drop any prompt suggestion shown.
struct SuggestionWithdrawn {};
// The whole output of a tool call whose result reached the interface shortened.
struct WholeToolResult {
  std::string call_id;
  std::string text;
};
// A text the interface commits to the transcript as a notice (also why a session runs where it does).
struct NoticeText {
  std::string text;
};

// A timer's wake-up: the interface only redraws (the working indicator's animation).
struct Wake {};
// The footer hint set with `generation` has run its time.
struct HintExpired {
  uint64_t generation = 0;
};
// The workspace walk for the "@" popup is done.
struct MentionEntries {
  std::vector<WorkspaceEntry> entries;
};
// A status-line lookup has answered; applied to the App's status line on the interface task.
struct StatusLookupDone {
  std::function<void()> accept;
};
// A failure for the transcript, shown in red.
struct ErrorNotice {
  std::string text;
};

// A background item is done: the entries under `key` go, `label` (when given) becomes the key's
// entry in their place, and `message` (when given) is committed.
struct BackgroundDone {
  std::string key;
  std::optional<std::string> label;
  std::optional<std::string> message;
};
// An update of the voice call numbered `call`.
struct VoiceEvent {
  uint64_t call = 0;
  dovek_tui::voice::VoiceUpdate update;
};

using AppEventVariant =
    std::variant<UpdateNotice, ProjectInstructions, TranscriptRepaint, Approval, UserInput, PromptWithdrawn,
                 ForeignTurnStarted, TurnEvent, ForeignTurn, SteerApplied, SteerOutcome, Agents, CloudTask,
                 ToolsChanged, ToolNotice, SessionSettingsHeard, PromptSuggestion, SuggestionWithdrawn, WholeToolResult,
                 NoticeText, sign_in::AccountDialogRequest, sign_in::AccountChanged, Wake, HintExpired, ErrorNotice,
                 MentionEntries, StatusLookupDone, WorkProgress, BackgroundDone, VoiceEvent>;

template <class T, class V>
using IsAlternative = IsAlternativeOf<T, V>;

// One event, as the variant of its kinds (std::get_if and std::visit take it as one). Its
// construction, move and destruction are compiled once, in event.cpp: every source that sends or
// handles events would otherwise instantiate them for all the kinds.
struct AppEvent : AppEventVariant {
  template <class T>
  requires IsAlternative<T, AppEventVariant>::value AppEvent(T e);  // NOLINT(google-explicit-constructor)
  AppEvent(const AppEvent&);
  AppEvent(AppEvent&&) noexcept;
  AppEvent& operator=(const AppEvent&);
  AppEvent& operator=(AppEvent&&) noexcept;
  ~AppEvent();
};

struct ChannelState;

class AppEventSender {
 public:
  explicit AppEventSender(std::shared_ptr<ChannelState> state);
  AppEventSender(const AppEventSender& other);
  AppEventSender(AppEventSender&& other) noexcept = default;
  AppEventSender& operator=(const AppEventSender& other);
  AppEventSender& operator=(AppEventSender&& other) noexcept;
  // The last sender going lets the receiver see the end of the stream.
  ~AppEventSender();

  // False when the receiver is gone.
  bool send(AppEvent event) const;

 private:
  void release();
  std::shared_ptr<ChannelState> state_;
};

class AppEventReceiver {
 public:
  explicit AppEventReceiver(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}
  AppEventReceiver(AppEventReceiver&&) noexcept = default;
  AppEventReceiver& operator=(AppEventReceiver&&) noexcept = default;
  AppEventReceiver(const AppEventReceiver&) = delete;
  AppEventReceiver& operator=(const AppEventReceiver&) = delete;
  // Later sends fail; queued events are dropped.
  ~AppEventReceiver();

  std::optional<AppEvent> try_recv();
  // The next event; none once every sender has gone and nothing is queued.
  dovek_async::Async<std::optional<AppEvent>> recv();
  // Whether recv would complete at once: an event waits, or every sender has gone.
  bool ready() const;
  // The same as a source of a wait on several (dovek_async::first_ready).
  dovek_async::Readiness readiness() const;
  // Wakes `wake` on `ex` at the next send or when the last sender goes, unless the subscription
  // goes first; `ready` tells afterwards whether that already happened.
  std::unique_ptr<dovek_async::Subscription> wake_on_next(const dovek_async::Executor& ex,
                                                          std::shared_ptr<dovek_async::Wakeup> wake) const;
  // How many senders still exist.
  size_t senders() const;

 private:
  std::shared_ptr<ChannelState> state_;
};

std::pair<AppEventSender, AppEventReceiver> channel();

}  // namespace dovek_chat::app::event
