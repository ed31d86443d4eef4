#pragma once

// The one turn a live session may run at a time: the slot that holds it while it runs, the start
// of a turn from admitted input, and the task that runs the engine's turn and reports it.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "async/lock.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-app-server/attachments/classify.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-runtime/skills.h"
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
namespace dovek_tools::shell_process {
class ShellProcessManager;
}

namespace dovek_core::session::input {
struct UserInput;
}

namespace dovek_app_server::live {

class LiveSession;

// What a turn needs of the server around the session.
struct TurnHost {
  dovek_async::Runtime* runtime = nullptr;  // none: turns are refused
  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials;
  std::shared_ptr<const dovek_config::Config> config;
  std::optional<dovek_config::paths::Paths> paths;
  uint64_t output_limit = 0;
  bool suggestion = false;  // a completed turn may get one suggestion (an interactive client's)
};

inline constexpr const char* kTurnRunning = "a turn is already running";
inline constexpr const char* kSessionClosed = "Session is closed or input is already being prepared";

inline constexpr const char* kSessionBusy = "The session is busy; try again";

// The turn-state slot: empty, or the running turn. The slot is filled and emptied only under its
// work lock, which a fork holds for its whole length so that no turn begins meanwhile; `running`
// reads the slot without it.
class TurnState {
 public:
  TurnState();
  ~TurnState();

  const dovek_async::Mutex& work_lock() const { return work_; }
  bool running() const;
  // Cancels the running turn (only the one named, when a turn id is given); whether one was.
  bool interrupt(std::optional<std::string_view> turn_id) const;
  // Closes the slot to new turns, cancels the running one and waits for its task to end.
  [[nodiscard]] dovek_async::Async<void> close() const;
  // The session's shell processes, made on first use.
  std::shared_ptr<dovek_tools::shell_process::ShellProcessManager> shell_processes(const std::string& session_id) const;

 private:
  friend struct TurnStarter;
  friend struct WorkStarter;
  struct Running;
  dovek_async::Mutex work_;
  mutable std::mutex mu_;  // the slot's value, held for a look or a change only
  mutable std::unique_ptr<Running> running_;
  mutable bool closed_ = false;
  // The session's shell processes, made at its first turn.
  mutable std::shared_ptr<dovek_tools::shell_process::ShellProcessManager> shells_;
};

// `TurnFailed.reason` of a failed turn: 1 and 2 a sign-in is needed (2 while the turn's message
// is still in the history, or that is unknown), 3 the model stalled, 4 too much tool input, 5 the
// provider failed or the stream broke, 0 anything else.
int32_t failure_reason(const dovek_runtime::Error& error, std::optional<bool> message_kept);

// One engine turn of `input` inside a turn already begun (its work holding the conversation
// lock `chat`); the person sentence of its failure.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> run_engine_turn(
    std::shared_ptr<const LiveSession> session, TurnHost host, std::string turn_id,
    dovek_core::session::input::UserInput input, dovek_execution_contracts::cancel::CancelToken cancel,
    std::shared_ptr<dovek_tools::shell_process::ShellProcessManager> shells, dovek_async::Mutex::Guard& chat);

// A client's turn-start request: the input admitted, its id claimed (before the model is
// checked, so that a refused model leaves the id used), the requested model switched to, and the
// turn begun; the reply leaves as soon as its task is spawned.
// What travels with a message besides its text.
struct PreparedInput {
  std::vector<attachments::Attachment> files;  // claimed from the connection's uploads
  dovek_runtime::skills::SkillResolution skills;
};

[[nodiscard]] std::expected<dovek_protocol::v1::TurnStartResponse, dovek_protocol::v1::Error> start_turn_request(
    const std::shared_ptr<const LiveSession>& session, const TurnHost& host,
    const dovek_protocol::v1::TurnStartRequest& request, PreparedInput prepared = {});

}  // namespace dovek_app_server::live
